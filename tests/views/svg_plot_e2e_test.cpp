// `egomap plot` end to end: the built binary on the view fixture, the picture
// rendered with rsvg-convert and its SVG read for what it must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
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

// The entries of the links legend: "colour text".
std::vector<std::string> legendEntries(const std::string& svg) {
  const std::regex entry(R"~(<rect x="16" y="\d+" width="22" height="12" fill="(#[0-9a-f]{6})"/>)~"
                         "\n"
                         R"~(<text x="46" y="\d+">([^<]*)</text>)~");
  std::vector<std::string> legend;
  for (std::sregex_iterator it(svg.begin(), svg.end(), entry), end; it != end; ++it) {
    legend.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return legend;
}

// The picture's height, from its root element.
int pictureHeight(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"~(<svg [^>]*height="(\d+)")~")));
  return m.empty() ? -1 : std::stoi(m[1].str());
}

// The lowest point the legend reaches: the largest y of its texts, boxes and
// symbol rows (their translate), plus a row.
int legendBottom(const std::string& svg) {
  const std::string legend = svg.substr(svg.find("<g id=\"legend\""));
  int bottom = 0;
  const std::regex y(R"~((?: y="|translate\(\d+,)(\d+))~");
  for (std::sregex_iterator it(legend.begin(), legend.end(), y), end; it != end; ++it) {
    bottom = std::max(bottom, std::stoi((*it)[1].str()) + 12);
  }
  return bottom;
}

// A picture any reader takes: well-formed XML (xmllint), no NUL, and every
// geometric attribute made of numbers no larger than a million.
void expectSoundPicture(const std::string& path) {
  const std::string svg = readFile(path);
  EXPECT_EQ(svg.find('\0'), std::string::npos);
  const std::string xmllint = testing_support::findProgram("xmllint");
  ASSERT_NE(xmllint, "") << "xmllint (Debian libxml2-utils) is needed: scripts/install_deps.sh";
  const ProcessResult x = testing_support::runProgram(xmllint, {"--noout", path});
  EXPECT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(x.err, "");
  const std::regex attr(
      R"~( (points|d|x|y|cx|cy|r|rx|width|height|x1|y1|x2|y2|stroke-width)="([^"]*)")~");
  const std::regex token(R"(-?\d+(\.\d+)?)");
  int numbers = 0;
  for (std::sregex_iterator it(svg.begin(), svg.end(), attr), end; it != end; ++it) {
    std::string value = (*it)[2].str();
    for (char& c : value) {
      if (c == ',' || c == 'M' || c == 'L' || c == 'V' || c == 'H' || c == 'Z') c = ' ';
    }
    std::istringstream words(value);
    for (std::string w; words >> w; ++numbers) {
      ASSERT_TRUE(std::regex_match(w, token)) << (*it)[0].str();
      EXPECT_LE(std::fabs(std::stod(w)), 1e6) << (*it)[0].str();
    }
  }
  EXPECT_GT(numbers, 0);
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

  // The legend: the links with rows in the frame in order of their first row,
  // with speeds, rows and first time; the rows on no link in red, drawn in red
  // too; the track coloured by time, so each link's swatch is its own colour.
  const std::vector<std::string> legend = legendEntries(svg);
  ASSERT_EQ(legend.size(), 3u);
  EXPECT_EQ(legend[0], "#d62728 no link (40000) \u00b7 1 row \u00b7 0.05 s");
  EXPECT_EQ(legend[1].substr(8), "link 12 \u00b7 50/0 \u00b7 2 rows \u00b7 0.10 s");
  EXPECT_EQ(legend[2].substr(8), "link 13 \u00b7 30/0 \u00b7 2 rows \u00b7 0.20 s");
  EXPECT_NE(legend[1].substr(0, 7), legend[2].substr(0, 7));
  EXPECT_NE(legend[1].substr(0, 7), "#d62728");
  EXPECT_NE(svg.find(">5 rows on 2 links in the frame</text>"), std::string::npos);
  EXPECT_NE(svg.find(">1 on no link (20.0 %)</text>"), std::string::npos);
  EXPECT_NE(svg.find(R"(<polyline stroke="#d62728" data-off-link="1" points=")"),
            std::string::npos);
  EXPECT_EQ(count(svg, "data-off-link="), 1);
  // The time bar's ends.
  EXPECT_NE(svg.find(R"(<text x="16" y="130">0.05 s</text>)"), std::string::npos);
  EXPECT_NE(svg.find(R"(<text x="284" y="130" text-anchor="end">0.25 s</text>)"),
            std::string::npos);
  // Every map symbol named in the legend, in its order.
  const std::string symbols = svg.substr(svg.find(R"(<g id="symbols">)"));
  std::size_t at = 0;
  for (const char* name : {"track", "on no link", "direction, 2 m", "start", "end", "link", "lane",
                           "junction", "crosswalk", "stop line", "traffic light"}) {
    SCOPED_TRACE(name);
    at = symbols.find(std::string(">") + name + "</text>", at);
    EXPECT_NE(at, std::string::npos);
  }
  // Direction marks every 2 m (35 m frame / 12, rounded down to 2) along the
  // 22.9 m travelled, the first at 1 m: 11 arrows, the time at every second.
  EXPECT_NE(svg.find(R"(data-spacing="2">)"), std::string::npos);
  EXPECT_EQ(elements(svg, "direction"), 11);
  EXPECT_EQ(elements(svg, "times"), 6);
  // The first arrow lies on the first stretch, from (-5,5) towards (1,0): its
  // tip ahead of its back, the way the vehicle went (x right, y down in the picture).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      svg, m,
      std::regex(
          R"~(<path d="M(-?[\d.]+),(-?[\d.]+) L(-?[\d.]+),(-?[\d.]+) L(-?[\d.]+),(-?[\d.]+) Z"/>)~")));
  const double tip_x = std::stod(m[1].str()), tip_y = std::stod(m[2].str());
  const double back_x = (std::stod(m[3].str()) + std::stod(m[5].str())) / 2;
  const double back_y = (std::stod(m[4].str()) + std::stod(m[6].str())) / 2;
  EXPECT_GT((tip_x - back_x) * 6 + (tip_y - back_y) * 5, 0);
  EXPECT_GT(legendBottom(svg), 300);
  EXPECT_LE(legendBottom(svg), 829);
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

// --around on a part of the run: the legend counts and lists only the rows in
// the frame (rows 1..4, on links 12 and 13; row 0 at (-5,5) lies outside).
//   frame: the window 7..13 x 4..10 with 10 of margin: -3..23 x -6..20
TEST_F(PlotCli, LegendListsOnlyWhatIsInTheFrame) {
  const ProcessResult r = plot({"--around", "10,7,3", "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> legend = legendEntries(r.out);
  ASSERT_EQ(legend.size(), 2u);
  EXPECT_EQ(legend[0].substr(8), "link 12 \u00b7 50/0 \u00b7 2 rows \u00b7 0.10 s");
  EXPECT_EQ(legend[1].substr(8), "link 13 \u00b7 30/0 \u00b7 2 rows \u00b7 0.20 s");
  EXPECT_NE(r.out.find(">4 rows on 2 links in the frame</text>"), std::string::npos);
  EXPECT_NE(r.out.find(">0 on no link (0.0 %)</text>"), std::string::npos);
  EXPECT_NE(r.out.find(R"(<text x="16" y="130">0.10 s</text>)"), std::string::npos);

  // A window the run never enters: an empty list, and the bar says so.
  const ProcessResult far = plot({"--around", "1005,1000,20", "--output", "-"});
  ASSERT_EQ(far.exit_code, 0) << far.err;
  EXPECT_TRUE(legendEntries(far.out).empty());
  EXPECT_NE(far.out.find(">no row in the frame</text>"), std::string::npos);
  EXPECT_EQ(elements(far.out, "direction"), 0);
  EXPECT_EQ(elements(far.out, "ends"), 0);
}

// --colour class: a colour per road class in the frame (links 12 and 13 are
// both fc 3), the rows on no link still red, the classes listed in the legend.
TEST_F(PlotCli, ColourByClass) {
  const ProcessResult r = plot({"--colour", "class", "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> legend = legendEntries(r.out);
  ASSERT_EQ(legend.size(), 3u);
  EXPECT_EQ(legend[0].substr(0, 7), "#d62728");
  EXPECT_EQ(legend[1].substr(0, 7), legend[2].substr(0, 7));
  EXPECT_NE(r.out.find(">fc 3</text>"), std::string::npos);
  EXPECT_EQ(count(r.out, ">fc "), 1);
  EXPECT_EQ(r.out.find(R"(id="time-bar")"), std::string::npos);
  EXPECT_EQ(count(r.out, "<polyline stroke=\"" + legend[1].substr(0, 7) + "\""), 1);
  EXPECT_EQ(count(r.out, "data-off-link="), 1);
}

// A run over 300 links, one row each, along a 299 m line: the frame is 1000 x
// 500, the legend lists as many links as fit above its foot and counts the rest.
TEST_F(PlotCli, LegendNeverTallerThanTheMap) {
  std::string run =
      "simTime,simFrame,posX,posY,road_link_id,road_fc,road_type,road_speed_max,road_speed_min\n";
  for (int i = 0; i < 300; ++i) {
    run += std::to_string(i) + "," + std::to_string(i + 1) + "," + std::to_string(i) + ",0," +
           std::to_string(1000 + i) + ",3,2,50,0\n";
  }
  writeFile(dir.file("EgoMap.csv"), run);
  const ProcessResult r = plot({"--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(pictureHeight(r.out), 500);
  EXPECT_LE(legendBottom(r.out), 500);
  const std::size_t shown = legendEntries(r.out).size();
  EXPECT_GT(shown, 3u);
  EXPECT_NE(r.out.find(">+" + std::to_string(300 - shown) + " more links</text>"),
            std::string::npos);
  // The colours follow time: the first link's and the last shown differ.
  const std::vector<std::string> legend = legendEntries(r.out);
  EXPECT_NE(legend.front().substr(0, 7), legend.back().substr(0, 7));
}

// Whatever the tables and the run hold, the picture is well-formed and every
// number in it finite and small: lines crossing the frame are cut at it,
// features with a coordinate that is not finite and rows without a finite
// position left out.
TEST_F(PlotCli, NumbersStayFiniteAndSmall) {
  const auto append = [this](const std::string& name, const std::string& rows) {
    writeFile(dir.file(name), readFile(dir.file(name)) + rows);
  };
  append("hd_link.csv",
         "20,3,2,50,0,1,1,\"[[1e40,0],[0,0]]\"\n"
         "21,3,2,50,0,1,1,\"[[-1e308,5],[5,5]]\"\n"
         "22,3,2,50,0,1,1,\"[[nan,0],[1,1]]\"\n"
         "23,3,2,50,0,1,1,\"[[inf,0],[1,1]]\"\n"
         "24,3,2,50,0,1,2000000000,\"[[1e40,1e40],[-1e40,-1e40]]\"\n");
  append("hd_lane.csv", "8,nan,1,3.5,0,12,50,0,\"[[0,0],[0,1e40],[1e40,1e40]]\"\n");
  append("hd_intersections.csv", "9,1,0,12,\"[[1e40,0],[0,1e40],[-1e308,0]]\"\n");
  append("hd_crosswalks.csv", "7,\"[[inf,1],[2,2],[3,1]]\"\n");
  append("hd_trafficlight.csv", "5,12,\"[7]\",1,\"[1]\",\"[[1e40,1e40]]\"\n");
  append("hd_stopline.csv", "7,12,\"[7]\",1,2,\"[[-1e308,0],[1e308,0]]\"\n");
  const std::string header =
      "simTime,simFrame,posX,posY,road_link_id,road_fc,road_type,road_speed_max,road_speed_min\n";
  writeFile(dir.file("vast.csv"), header +
                                      "0.05,1,0,0,12,3,2,50,0\n"
                                      "0.1,2,1e40,0,12,3,2,50,0\n"
                                      "1e40,3,5,5,40000,40001,40002,180,0\n");
  writeFile(dir.file("odd.csv"), header +
                                     "0.05,1,0,0,12,3,2,50,0\n"
                                     "0.1,2,-1e308,0,12,3,2,50,0\n"
                                     "nan,3,nan,0,12,3,2,50,0\n"
                                     "inf,4,inf,inf,12,3,2,50,0\n"
                                     "0.2,5,5,1,40000,40001,40002,180,0\n"
                                     "0.25,6,10,1,13,3,1,30,0\n");
  const std::string odd_name = dir.file("run\x01\xff\xc3.csv");
  writeFile(odd_name, readFile(dir.file("EgoMap.csv")));
  const struct {
    const char* what;
    std::string run;
    std::vector<std::string> more;
  } cases[] = {
      {"map features far out, framed on the run", dir.file("EgoMap.csv"), {}},
      {"a tiny window", dir.file("EgoMap.csv"), {"--around", "5,0,1e-3"}},
      {"a window near the largest doubles", dir.file("EgoMap.csv"), {"--around", "1e300,0,1e300"}},
      {"a run reaching 1e40", dir.file("vast.csv"), {}},
      {"a run with far and non-finite rows, in a window",
       dir.file("odd.csv"),
       {"--around", "0,0,20"}},
      {"a run with far and non-finite rows, framed on it", dir.file("odd.csv"), {}},
      {"a run file name with a control byte and bytes that are not UTF-8", odd_name, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("sound.svg");
    std::vector<std::string> args = {"plot", "--map-dir", dir.path(), "--run",
                                     c.run,  "--output",  out};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ProcessResult r = runEgomap(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expectSoundPicture(out);
  }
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
          {"--around whose frame overflows",
           {"plot", "--run", run, "--around", "1e308,0,1e308", "--output", out},
           2,
           "egomap: plot: --around: the window is too large or too far out to draw: "
           "1e308,0,1e308"},
          {"--around too far out for its radius to show",
           {"plot", "--run", run, "--around", "1e308,0,1", "--output", out},
           2,
           "egomap: plot: --around: the window is too large or too far out to draw: 1e308,0,1"},
          {"--colour unknown",
           {"plot", "--run", run, "--colour", "speed", "--output", out},
           2,
           "egomap: --colour: speed not in {time,class}"},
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
