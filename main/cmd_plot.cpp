/*
 * Turns the command line of `egomap plot` into plot::Options and hands them to plot::plotRun.
 * addPlotArgs binds CLI11's options to the fields of a PlotArgs, which parsing fills; settle then
 * checks the raw values and works out the output path when none was given, and execute draws.
 * addPlotCommand and settlePlot pass on the same addPlotArgs and settle, so both follow the same
 * rules. settle reads the option pointers that addPlotArgs stores, so registration has to come
 * first.
 */
#include "cmd_plot.h"

#include <cmath>
#include <memory>
#include <string>

#include "svg_plot.h"

namespace cli {

namespace {

// CLI11 keeps references to these fields, so an instance must stay in place until parsing is over.
// The option pointers let settle tell an option that was given from one left at its default.
struct PlotArgs {
  plot::Options options;
  std::string around;
  std::string colour = "time";
  CLI::Option* around_opt = nullptr;
  CLI::Option* output_opt = nullptr;
};

// "X,Y,RADIUS": three numbers, the radius finite and above zero.
bool parseWindow(const std::string& text, plot::Window& w) {
  // For "10,20,5" a is 2 and b is 5, giving the pieces "10", "20" and "5". With fewer than two
  // commas b is npos and the text is refused.
  const std::size_t a = text.find(',');
  const std::size_t b = a == std::string::npos ? a : text.find(',', a + 1);
  if (b == std::string::npos) return false;
  return parseNumber(text.substr(0, a), w.x) && parseNumber(text.substr(a + 1, b - a - 1), w.y) &&
         parseNumber(text.substr(b + 1), w.radius) && std::isfinite(w.x) && std::isfinite(w.y) &&
         std::isfinite(w.radius) && w.radius > 0;
}

plot::Options settle(const PlotArgs& a) {
  plot::Options o = a.options;
  if (a.around_opt->count() > 0) {
    plot::Window w;
    if (!parseWindow(a.around, w)) {
      throw usageError("plot: --around: want X,Y,RADIUS (finite numbers, RADIUS above 0): " +
                       a.around);
    }
    if (!plot::drawable(w)) {
      throw usageError("plot: --around: the window is too large or too far out to draw: " +
                       a.around);
    }
    o.around = w;
  }
  // The IsMember check on --colour admits just time and class, so whatever is not class is time.
  o.colour = a.colour == "class" ? plot::Colour::CLASS : plot::Colour::TIME;
  // The default is derived from --run, so it can only be worked out after parsing.
  if (a.output_opt->count() == 0) o.output = plot::defaultOutput(o.run);
  return o;
}

int execute(const plot::Options& o) {
  runReportingFailure("plot", [&o] { plot::plotRun(o); });
  return 0;
}

CLI::App* addPlotArgs(CLI::App& app, PlotArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "plot",
      "Draws an annotated run over its map as an SVG picture of where the run went and\n"
      "where it left the road: links, lanes faintly, intersections, crosswalks, stop\n"
      "lines and traffic lights under the trajectory, coloured by time or road class\n"
      "(--colour), rows on no link (road_link_id 40000) in red, arrows along it in the\n"
      "direction of travel with the time at some of them, start and end marked, and a\n"
      "scale bar. The legend beside it gives the rows in the frame, the track's colours,\n"
      "the map symbols and the links in the frame with their speed limits (max/min),\n"
      "rows and first time, as many as fit. Framed on the trajectory, or on --around,\n"
      "with a margin; what lies outside the frame is cut off, and positions that are\n"
      "not finite are left out.\n"
      "A missing or unusable table is reported on standard error and drawn empty.\n"
      "Exit status: 0 written, 1 unreadable run or output, 2 usage error.");
  // Set before capture_default_str() below, which records the value the field holds at that moment
  // as the default shown in --help.
  a.options.map_dir = EGOMAP_MAP_DIR;
  addMapOptions(*cmd, a.options.map_dir, a.options.map_file, a.options.no_compiled,
                "Directory holding the hd_*.csv tables")
      .dir->capture_default_str();
  cmd->add_option("--run", a.options.run, "The annotated run (EgoMap.csv) to draw")->required();
  a.output_opt = cmd->add_option(
      "--output", a.options.output,
      "SVG file to write (replaced only when complete; - for standard output); default: the "
      "run's path with .svg for its extension (EgoMap.csv -> EgoMap.svg)");
  a.around_opt = cmd->add_option(
      "--around", a.around,
      "Frame on the square of half side RADIUS around map point X,Y instead of the trajectory");
  cmd->add_option("--colour", a.colour,
                  "What the trajectory's colour shows: time (simTime, dark purple to yellow) or "
                  "class (road_fc, a colour per class)")
      ->check(CLI::IsMember({"time", "class"}))
      ->capture_default_str();
  return cmd;
}

}  // namespace

Command addPlotCommand(CLI::App& app) {
  return makeCommand<PlotArgs>(app, addPlotArgs, settle, execute);
}

plot::Options settlePlot(const std::vector<std::string>& args) {
  return settleWords<PlotArgs>("plot", args, addPlotArgs, settle);
}

}  // namespace cli
