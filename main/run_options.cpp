/*
 * Declares the command-line options of an annotation run and turns what was typed into
 * run::Options. The work has two phases around the parse: addRunOptions registers the options,
 * then settleRunOptions converts and checks the texts that were only stored. Some options, such as
 * --jobs and --details, are bound straight to the run options, while the others wait in
 * RunOptionArgs so that an error can quote the text as given. The option pointers kept there tell
 * the second phase which options were present.
 */
#include "run_options.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

// The shortest text that reads back as `v` (258109.4239876).
std::string shortest(double v) {
  // The shortest form of a double takes at most 24 characters, sign and exponent included, so the
  // conversion cannot run out of room and its error code is not looked at.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string matchParamHelp() {
  std::string text =
      "NAME=VALUE: sets a tunable of the nearest and route matchers (repeatable; the first "
      "matcher uses none). Names (default, range):";
  // Defaults are read from a fresh MatchParams and the ranges from the parameter table, so the
  // help text follows a change to either. Each entry reads as name (default, min..max).
  const MatchParams defaults;
  for (const run::MatchParamSpec& p : run::matchParams()) {
    text.append(" ").append(p.name).append(" (").append(
        shortest(run::matchParam(defaults, p.name)));
    text.append(", ").append(shortest(p.min)).append("..").append(shortest(p.max)).append(")");
  }
  return text;
}

// Applies one NAME=VALUE. The split is at the first equals sign, so a=b=c gives the name a and the
// text b=c. The number is parsed before the name is looked up, so a bad number is reported even
// when the name is wrong as well.
void setMatchParam(const std::string& assignment, MatchParams& params) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos) {
    throw usageError("--match-param: want NAME=VALUE: " + assignment);
  }
  const std::string name = assignment.substr(0, eq);
  const std::string text = assignment.substr(eq + 1);
  double value = 0.0;
  if (!parseNumber(text, value)) {
    throw usageError("--match-param: " + name + ": not a number: " + text);
  }
  // The model signals a rejected name or value with invalid_argument; it is rethrown as a usage
  // error so that the user sees which option caused it.
  try {
    run::setMatchParam(params, name, value);
  } catch (const std::invalid_argument& e) {
    throw usageError(std::string("--match-param: ") + e.what());
  }
}

}  // namespace

void addRunOptions(CLI::App& app, run::Options& options, RunOptionArgs& args) {
  const MapOptionFlags map =
      addMapOptions(app, options.map_dir, options.map_file, options.no_compiled,
                    "Directory holding hd_link.csv (its map.egomap is used "
                    "while its tables are unchanged)");
  // The default shown in the help is the value map_dir holds at this moment, so the caller has to
  // set it before registering.
  map.dir->type_name("DIR")->capture_default_str();
  map.file->type_name("FILE");
  app.add_option("--jobs", options.exec.jobs,
                 "Worker threads, 1 to " + std::to_string(run::MAX_JOBS) +
                     " (the run reads, matches and writes a regular input file in ranges on "
                     "them; the batch annotates its runs on them; 1: one thread; the output is "
                     "the same for any number; default: the available cores)")
      ->type_name("N")
      ->check(CLI::Range(1u, run::MAX_JOBS));  // no default shown: it is this machine's
  args.ego_id_opt = app.add_option("--ego-id", args.ego_id_text,
                                   "playerId of the ego rows, a 32-bit integer (default: " +
                                       std::to_string(run::EGO_PLAYER_ID) + ")");
  args.ego_id_opt->type_name("INT");
  // Exactly two values are demanded, which is what lets settleRunOptions index offset_text at 0
  // and 1 without checking its size.
  args.offset_opt =
      app.add_option("--offset", args.offset_text,
                     "X Y added to every ego posX and posY to reach the map frame "
                     "(default: " +
                         shortest(run::X_OFFSET) + " " + shortest(run::Y_OFFSET) + ")")
          ->expected(2)
          ->allow_extra_args(false)  // the batch's RUN... may follow
          ->type_name("NUMBER");
  // The accepted words come from matcherName itself, so the check lets through only names the
  // program also uses for its matchers.
  std::vector<std::string> matchers;
  for (run::Match m : {run::Match::FIRST, run::Match::NEAREST, run::Match::ROUTE}) {
    matchers.emplace_back(run::matcherName(m));
  }
  app.add_option("--match", args.matcher,
                 "How each ego row's link is chosen: first (the first link in table order within "
                 "(lanenum*3.5)*0.8, the default), nearest (the best link for the row's position "
                 "and heading alone) or route (the best sequence of links over the whole run)")
      ->check(CLI::IsMember(matchers))
      ->type_name("MATCHER")
      ->default_str("first");
  // Each occurrence takes one value and TakeAll keeps them all: --match-param a=1 --match-param
  // b=2 stores two assignments, and a word after either is left for other arguments.
  app.add_option("--match-param", args.match_params, matchParamHelp())
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--reader", args.reader,
                 "What parses ObjState.csv: fast (the program's own parser, the default) or "
                 "reference (the CSV library it follows); both read the same rows and fail with "
                 "the same messages")
      ->check(CLI::IsMember(std::vector<std::string>{run::readerName(run::Reader::FAST),
                                                     run::readerName(run::Reader::REFERENCE)}))
      ->type_name("READER")
      ->default_str("fast");
  app.add_flag(
      "--details", options.match.details,
      "Append match_distance, link_offset, lane_id and match_confidence to every row (reads "
      "hd_lane.csv)");
  // Every name brings its own leading comma, since the list is appended directly after the word
  // "all" in the help.
  std::string layers;
  for (const std::string& name : run::contextLayerNames()) layers.append(", ").append(name);
  args.context_opt =
      app.add_option(
             "--context", args.context_text,
             "LAYER[,LAYER...] or all: append, per layer, the map around every row "
             "(after the details): lane (lane_id, lane_width, lane_turn), and for the other "
             "layers the id of the first record `egomap query LAYER` returns at the row's "
             "position and heading within --context-radius, its distance, and for crosswalk "
             "and sign the count; with --match route also stopline_route_distance and "
             "trafficlight_route_distance along the matched links ahead. Layers: all" +
                 layers + " (reads their tables)")
          ->type_name("LAYERS");
  args.context_radius_opt =
      app.add_option("--context-radius", args.context_radius_text,
                     "Map units: the radius of the context queries and how far ahead the route "
                     "distances look, a number >= 0 (default: " +
                         shortest(run::ContextOptions{}.radius) + ")")
          ->type_name("R");
}

// Must run after the parse, as the counts are zero before it. Options are written one after
// another, so after a throw the earlier ones have already changed and the result should not be
// used.
void settleRunOptions(const RunOptionArgs& args, run::Options& options) {
  run::ReadOptions& read = options.read;
  if (args.ego_id_opt->count() > 0) {
    const std::string& text = args.ego_id_text;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), read.ego_id);
    // from_chars stops at the first character it cannot use, so the end has to be compared too:
    // 12x converts to 12 but stops short and is refused. 4294967296 fails with a range error, and
    // a leading plus or blank is not accepted.
    if (err != std::errc() || end != text.data() + text.size() || text.empty()) {
      throw usageError("--ego-id: not a 32-bit integer: " + text);
    }
  }
  if (args.offset_opt->count() > 0) {
    double* const targets[] = {&read.x_offset, &read.y_offset};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& text = args.offset_text[i];
      if (!parseNumber(text, *targets[i])) throw usageError("--offset: not a number: " + text);
      // An infinite or NaN offset would spread to the position of every ego row, since it is added
      // to each.
      if (!std::isfinite(*targets[i])) {
        throw usageError("--offset: not a finite number: " + text);
      }
    }
  }
  // Set without looking at a count: when the option is absent, the default word in args decides
  // and replaces whatever matcher the caller had put in options. The reader below works the same
  // way.
  options.match.matcher = run::parseMatcher(args.matcher);
  read.reader = run::parseReader(args.reader);
  if (args.context_opt->count() > 0) {
    try {
      options.context.layers = run::parseContextLayers(args.context_text);
    } catch (const std::invalid_argument& e) {
      throw usageError(std::string("--context: ") + e.what());
    }
  }
  if (args.context_radius_opt->count() > 0) {
    const std::string& text = args.context_radius_text;
    double& radius = options.context.radius;
    if (!parseNumber(text, radius)) throw usageError("--context-radius: not a number: " + text);
    // Written as a negated comparison so that NaN is refused along with negative numbers; radius <
    // 0.0 would let it pass. Zero is accepted.
    if (!(radius >= 0.0)) {
      throw usageError("--context-radius: want a number >= 0: " + text);
    }
  }
  // Applied in the order typed, so when a name is repeated its last assignment is applied last.
  for (const std::string& assignment : args.match_params) {
    setMatchParam(assignment, options.match.params);
  }
  // Every check above is the group's own; this one only guards the model.
  if (const std::string problem = options.validate(); !problem.empty()) throw usageError(problem);
}

}  // namespace cli
