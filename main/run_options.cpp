#include "run_options.h"

#include <map>
#include <string>

namespace cli {

void addMatchOptions(CLI::App& app, run::Options& options) {
  const std::map<std::string, run::Match> matchers = {
      {"first", run::Match::FIRST}, {"nearest", run::Match::NEAREST}, {"route", run::Match::ROUTE}};
  app.add_option_function<std::string>(
         "--match",
         [&options, matchers](const std::string& name) { options.match.matcher = matchers.at(name); },
         "How each ego row's link is chosen: first (the first link in table order within "
         "(lanenum*3.5)*0.8, the default), nearest (the best link for the row's position "
         "and heading alone) or route (the best sequence of links over the whole run)")
      ->check(CLI::IsMember({"first", "nearest", "route"}))
      ->type_name("MATCHER")
      ->default_str("first");
  app.add_flag("--details", options.match.details,
               "Append match_distance, link_offset and lane_id to every row (reads hd_lane.csv)");
}

}  // namespace cli
