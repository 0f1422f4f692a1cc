/*
 * Lists the events of an annotated run as CSV or JSON, with a map as an optional second source.
 * The command line becomes an EventsOptions through addEventsArgs and settle, and runEvents then
 * does the work in one pass: check the output path, load the map, compute the events, format them
 * as one text and write it. The output is opened only once the whole text exists, so a run or map
 * that cannot be read fails before that point.
 */
#include "cmd_events.h"

#include <egomap/events.h>
#include <egomap/map_source.h>
#include <egomap/output_file.h>
#include <egomap/run.h>

#include <string>

namespace cli {

namespace {

// Holds the format as the word given, because EventsOptions has only a flag for it; settle
// translates the one into the other.
struct EventsArgs {
  EventsOptions options;
  std::string format = "csv";
};

// The IsMember check has already refused other words during the parse, so whatever is not "json"
// here is "csv".
EventsOptions settle(const EventsArgs& a) {
  EventsOptions o = a.options;
  o.json = a.format == "json";
  return o;
}

CLI::App* addEventsArgs(CLI::App& app, EventsArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "events",
      "Lists the intervals of an annotated run (EgoMap.csv) that a reviewer reads, one per\n"
      "line in the order of their first row: link visits (link), off-map stretches (off_map,\n"
      "road_link_id 40000), lane changes on one link (lane_change, needs the lane_id column),\n"
      "stretches above the link's road_speed_max or below its road_speed_min (speed_over,\n"
      "speed_under; the speed derived from posX, posY and simTime, km/h), and with a map\n"
      "(--map-dir or --map) the stretches inside an intersection (junction) or crosswalk\n"
      "(crosswalk) and the steps that cross a stop line (stopline, with the speed when\n"
      "passing). Each has its first and last row (0-based data rows), time and frame,\n"
      "link, ids and value. The events are the same from the tables and from a compiled map.\n"
      "Exit status: 0 written, 1 unreadable run, map or output, 2 usage error.");
  cmd->add_option("--run", a.options.run, "The annotated run (EgoMap.csv) to read")->required();
  const MapOptionFlags map = addMapOptions(
      *cmd, a.options.map_dir, a.options.map_file, a.options.no_compiled,
      "Directory holding hd_intersections.csv, hd_crosswalks.csv and hd_stopline.csv "
      "(junction, crosswalk and stopline events; its map.egomap is used while its tables are "
      "unchanged); default: none");
  // --no-compiled only affects how a map directory is read, and this command has no default
  // directory, so giving it without --map-dir is a parse error.
  map.no_compiled->needs(map.dir);
  cmd->add_option("--output", a.options.output,
                  "File to write (replaced only when complete); - for standard output")
      ->capture_default_str();
  cmd->add_option("--format", a.format, "csv (a header line, one event a line) or json")
      ->check(CLI::IsMember({"csv", "json"}))
      ->capture_default_str();
  return cmd;
}

}  // namespace

// Anything thrown inside the body leaves as a Failure with status 1 that names the command, so the
// return below is reached only on success.
int runEvents(const EventsOptions& o) {
  runReportingFailure("events", [&o] {
    // The inputs are registered before the output is checked, since the check can only consider
    // what the guard already knows. It precedes all reading and writing.
    run::OutputGuard guard;
    guard.keep("annotated run", o.run);
    guard.keep("compiled map", o.map_file);
    if (!o.map_dir.empty()) guard.keepMapTables(o.map_dir);
    guard.check(o.output);
    const unsigned threads = run::availableCores();
    // With neither a directory nor a file the map stays empty, and the junction, crosswalk and
    // stopline events are left out. Either one alone is enough to load a map.
    const run::EventMap map =
        o.map_dir.empty() && o.map_file.empty()
            ? run::EventMap()
            : run::EventMap::fromSource(run::MapSource{o.map_dir, o.map_file, o.no_compiled},
                                        threads);
    const std::vector<run::Event> events = run::events(o.run, map, threads);
    const std::string text = o.json ? run::eventsJson(events) : run::eventsCsv(events);
    run::OutputFile output(o.output);
    const auto writer = output.openWriter(o.output);
    writer->write(text);
    // The order matters: the writer is closed before the commit, so that the text is complete when
    // the file takes its final place. An exception before commit() skips it.
    writer->close();
    output.commit();
  });
  return 0;
}

Command addEventsCommand(CLI::App& app) {
  return makeCommand<EventsArgs>(app, addEventsArgs, settle, runEvents);
}

EventsOptions settleEvents(const std::vector<std::string>& args) {
  return settleWords<EventsArgs>("events", args, addEventsArgs, settle);
}

}  // namespace cli
