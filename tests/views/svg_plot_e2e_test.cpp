// `egomap plot` end to end: the built binary on the view fixture, the picture
// rendered with rsvg-convert and its SVG read for what it must show.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "views/view_fixture.h"

namespace {

using testing_support::fileExists;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

class PlotCli : public testing::Test {
 protected:
  void SetUp() override { view_fixture::write(dir); }
  ProcessResult plot(std::vector<std::string> more) {
    std::vector<std::string> args = {"plot", "--map-dir", dir.path(), "--run",
                                     dir.file("EgoMap.csv")};
    args.insert(args.end(), more.begin(), more.end());
    return runEgomap(args);
  }
  TempDir dir;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The <g id="..."> group's elements.
int elements(const std::string& svg, const std::string& group) {
  const std::size_t start = svg.find("<g id=\"" + group + "\"");
  if (start == std::string::npos) return -1;
  const std::string body = svg.substr(start, svg.find("</g>", start) - start);
  return count(body, "\n<");
}

// The picture beside the run; its size follows the frame: the trajectory's
// 15 x 9 extent with 10 map units of margin is 35 x 29, 1000 wide -> 829 high,
// and the legend panel beside it.
TEST_F(PlotCli, RendersAtItsSizeWithLegendAndOffLinkRows) {
  const ProcessResult r = plot({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string svg = readFile(dir.file("EgoMap.svg"));
  EXPECT_NE(svg.find(R"(width="1300" height="829" viewBox="0 0 1300 829")"), std::string::npos);

  const std::string rsvg = testing_support::findProgram("rsvg-convert");
  ASSERT_NE(rsvg, "") << "rsvg-convert (Debian librsvg2-bin) is needed: scripts/install_deps.sh";
  const std::string png = dir.file("EgoMap.png");
  const ProcessResult c = testing_support::runProgram(rsvg, {dir.file("EgoMap.svg"), "-o", png});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  const std::string bytes = readFile(png);
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1300u);
  EXPECT_EQ(be32(20), 829u);

  // The legend: visited links in order of first visit with their speeds,
  // the rows on no link in red, drawn in red too.
  const std::regex entry(R"~(<rect x="16" y="\d+" width="22" height="12" fill="(#[0-9a-f]{6})"/>)~"
                         "\n"
                         R"~(<text x="46" y="\d+">([^<]*)</text>)~");
  std::vector<std::string> legend;
  for (std::sregex_iterator it(svg.begin(), svg.end(), entry), end; it != end; ++it) {
    legend.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(legend, (std::vector<std::string>{"#d62728 no link (40000)  (1 rows)",
                                              "#1f77b4 link 12  50/0  (2 rows)",
                                              "#ff7f0e link 13  30/0  (2 rows)"}));
  EXPECT_NE(svg.find(R"(<polyline data-link="40000" stroke="#d62728" points=")"),
            std::string::npos);
  EXPECT_EQ(count(svg, "<polyline data-link="), 3);
  EXPECT_NE(svg.find(">start</text>"), std::string::npos);
  EXPECT_NE(svg.find(">end</text>"), std::string::npos);
  EXPECT_NE(svg.find(">5 m</text>"), std::string::npos);  // the scale bar: 0.2 x 35 -> 5
  // Every map layer drawn, the far link 99 left out.
  EXPECT_EQ(elements(svg, "links"), 2);
  EXPECT_EQ(elements(svg, "lanes"), 1);
  EXPECT_EQ(elements(svg, "intersections"), 2);
  EXPECT_EQ(elements(svg, "crosswalks"), 1);  // the one with a NaN point is not drawn
  EXPECT_EQ(elements(svg, "stoplines"), 1);
  EXPECT_EQ(elements(svg, "trafficlights"), 1);
}

// --around frames the window instead: square, the far link in, the others out,
// to standard output.
TEST_F(PlotCli, AroundFramesTheWindow) {
  const ProcessResult r = plot({"--around", "1005,1000,20", "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"(width="1300" height="1000")"), std::string::npos);
  EXPECT_EQ(elements(r.out, "links"), 1);
  // 40 wide with 10 of margin on each side: 1000/60 picture units per map unit,
  // the one-lane link 3.5 wide.
  EXPECT_NE(r.out.find(R"(<polyline stroke-width="58.3" points="416.7,500.0 583.3,500.0"/>)"),
            std::string::npos);
  EXPECT_EQ(elements(r.out, "intersections"), 0);
  EXPECT_FALSE(fileExists(dir.file("EgoMap.svg")));
}

TEST_F(PlotCli, Errors) {
  const std::string out = dir.file("out.svg");
  writeFile(out, "previous\n");
  writeFile(dir.file("nowhere.csv"),
            "simTime,simFrame,posX,posY,road_link_id,road_fc,road_type,road_speed_max,"
            "road_speed_min\n0.05,1,nan,0,40000,40001,40002,180,0\n");
  writeFile(dir.file("vast.csv"),
            "simTime,simFrame,posX,posY,road_link_id,road_fc,road_type,road_speed_max,"
            "road_speed_min\n0.05,1,-1e308,0,12,3,2,50,0\n0.1,2,1e308,0,12,3,2,50,0\n");
  const std::string run = dir.file("EgoMap.csv");
  view_fixture::expectFailures(
      {
          {"no --run", {"plot", "--output", out}, 2, "egomap: "},
          {"--around with two numbers",
           {"plot", "--run", run, "--around", "1,2", "--output", out},
           2,
           "egomap: plot: --around: want X,Y,RADIUS"},
          {"--around with a zero radius",
           {"plot", "--run", run, "--around", "1,2,0", "--output", out},
           2,
           "egomap: plot: --around: want X,Y,RADIUS"},
          {"--around not numbers",
           {"plot", "--run", run, "--around", "a,b,c", "--output", out},
           2,
           "egomap: plot: --around: want X,Y,RADIUS"},
          {"missing run",
           {"plot", "--run", dir.file("none.csv"), "--output", out},
           1,
           "egomap: plot: "},
          {"no finite position",
           {"plot", "--map-dir", dir.path(), "--run", dir.file("nowhere.csv"), "--output", out},
           1,
           "egomap: plot: no finite position in \"" + dir.file("nowhere.csv") + "\""},
          {"extent beyond the doubles",
           {"plot", "--map-dir", dir.path(), "--run", dir.file("vast.csv"), "--output", out},
           1,
           "egomap: plot: the frame is too large to draw"},
      },
      out, "previous\n");
  EXPECT_FALSE(fileExists(dir.file("nowhere.svg")));
}

}  // namespace
