// The run's options: matcher names, the match parameters settable by name,
// and each option group's validation. Every front-end (the command line, the
// batch, Python) goes through these, so names, ranges and messages agree.
#include <egomap/layers.h>
#include <egomap/run.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace run {

namespace {

// A name's index is the value of its Match enumerator: matcherName indexes with the enum and
// parseMatcher casts the index back, so the order here has to follow the enum's.
constexpr const char* MATCHER_NAMES[] = {"first", "nearest", "route"};
// Tied to Reader by position in the same way. parseReader's error message spells these names out
// by hand, so a change here needs one there too.
constexpr const char* READER_NAMES[] = {"fast", "reference"};

// The shortest text that reads back as `v` ("0.5", "1e+06").
std::string number(double v) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the error code needs no look. Infinities and NaN come out as text as well, which the messages
  // about non-finite values rely on.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL; the end it returns gives the length.
  return std::string(buf, r.ptr);
}

// Exactly one of the two member pointers is set in each entry, and the code below tells real
// parameters from counts by which one is null. The name is the member's own spelling, so the two
// cannot drift apart.
#define EGOMAP_REAL(field, lo, hi, text) \
  MatchParamSpec { #field, &MatchParams::field, nullptr, lo, hi, text }
// A count keeps its limits in the same form as a real parameter; valueProblem adds the
// whole-number check for these entries.
#define EGOMAP_COUNT(field, lo, hi, text) \
  MatchParamSpec { #field, nullptr, &MatchParams::field, lo, hi, text }

// Ranges: what keeps every cost finite and every search bounded, with ample
// room around the measured defaults.
const MatchParamSpec MATCH_PARAMS[] = {
    EGOMAP_REAL(lane_half_width, 0, 50,
                "metres; half a lane: the band around a link's centre free of cost is "
                "lane_half_width * (lanenum - 1) to either side (also shapes the link graph)"),
    EGOMAP_REAL(
        sigma, 0.001, 1000,
        "metres; scale of the position error: e metres outside the band cost (e/sigma)^2/2"),
    EGOMAP_REAL(linear_weight, 0, 1000,
                "linear cost linear_weight * e / sigma beside the quadratic one"),
    EGOMAP_REAL(beyond_weight, 0, 1000,
                "metres beyond a link's first or last point count this many times"),
    EGOMAP_REAL(heading_weight, 0, 1000,
                "cost of driving at angle a to the link: heading_weight * (1 - cos a)"),
    EGOMAP_REAL(against_weight, 0, 1000,
                "extra cost against_weight * max(0, -cos a) of driving against a link's direction"),
    EGOMAP_REAL(reach_margin, 0, 1000,
                "metres; a link is a candidate within max(lanenum*3.5*0.8, band + reach_margin)"),
    EGOMAP_REAL(prune_margin, 0, 1e6,
                "candidates costlier than the best by more than this are dropped"),
    EGOMAP_COUNT(max_candidates, 1, 127,
                 "at most this many candidates per position (a whole number)"),
    EGOMAP_REAL(join_tolerance, 0, 100,
                "metres of gap allowed between a link's exit and its successor's entry beyond both "
                "lane bands (shapes the link graph)"),
    EGOMAP_REAL(successor_cost, 0, 1e6,
                "route: cost of moving onto a link that follows the current one (in seconds of "
                "emission cost)"),
    EGOMAP_REAL(jump_cost, 0, 1e6, "route: cost of moving onto any other link"),
    EGOMAP_REAL(stand_window, 0, 3600,
                "seconds; route: a car moving less than stand_distance in this time stands"),
    EGOMAP_REAL(stand_distance, 0, 1000, "metres; see stand_window"),
    EGOMAP_REAL(
        stand_weight, 0, 1000,
        "route: weight of a standing car's positions (their seconds count this many times)"),
    EGOMAP_REAL(stand_shift, 0, 1000,
                "metres; route: a standing car is matched this far back along each one-way link"),
    EGOMAP_REAL(stand_creep, 0, 1000,
                "metres; route: a standing car this close past a one-way link's first point is not "
                "moved back on it"),
    EGOMAP_REAL(stand_past_cost, 0, 1e6,
                "route: cost of a standing car past a link's last point, moved back onto it"),
    EGOMAP_REAL(stand_hold, 0, 1e9,
                "seconds; route: only the first stand_hold seconds of a stop count"),
    EGOMAP_REAL(emission_cap, 0, 1e6,
                "route: a position's emission cost counts at most this much per second"),
    EGOMAP_REAL(max_row_seconds, 0, 3600,
                "seconds; route: a position's cost counts for the time since the previous one, at "
                "most this"),
    EGOMAP_REAL(first_row_seconds, 0, 3600,
                "seconds; route: the weight of the first position of a drive"),
    EGOMAP_REAL(lane_free, 0, 50,
                "metres; route: distance to the nearest lane's centreline free of cost (lanenum "
                "lanes of 2 * lane_half_width about the link's polyline)"),
    EGOMAP_REAL(route_sigma, 0.001, 1000,
                "metres; route: the sigma of the route matcher's emission costs"),
    EGOMAP_REAL(route_reach_margin, 0, 1000,
                "metres; route: the reach_margin of the route matcher's candidates"),
    EGOMAP_COUNT(route_candidates, 1, 127,
                 "route: at most this many candidates per position (a whole number)"),
    EGOMAP_REAL(
        skip_cost, 0, 1e6,
        "route: cost of moving onto a successor of a successor (a junction connector passed "
        "between two samples)"),
    EGOMAP_REAL(
        bias_time, 0, 86400,
        "seconds; route: the receiver's offset is estimated from the positions' place across "
        "the lanes of the matched links, each fading with this time (0: no estimate)"),
    EGOMAP_REAL(bias_prior, 0.001, 86400,
                "seconds; route: the offset estimate holds this much of zero offset in every "
                "direction"),
    EGOMAP_REAL(bias_clip, 0, 1000,
                "metres; route: a position counts at most this far from the offset expected"),
    EGOMAP_REAL(bias_free, 0, 1000,
                "metres; route: the offset estimate less this much is taken off the positions"),
    EGOMAP_COUNT(bias_two_sided, 0, 1,
                 "route: 1: the offset estimate also reads the positions after each one (the "
                 "window decoded again where that moves a position's offset by more than 20 cm); "
                 "0: those before only"),
    EGOMAP_REAL(bias_time_both, 0, 86400,
                "seconds; route, reading the offset both ways: each position's weight fades "
                "with this time along the links first decided (0: bias_time)"),
    EGOMAP_REAL(max_time_gap, 0, 86400,
                "seconds; route: a longer (or backward) time step starts a new drive"),
    EGOMAP_REAL(max_step, 0, 1e6,
                "metres; route: a step longer than max_step + max_speed * dt starts a new drive"),
    EGOMAP_REAL(max_speed, 0, 1e6, "metres per second; see max_step"),
    EGOMAP_COUNT(route_block, 1, 1e9,
                 "route: positions per block; each block is decoded alone (over its window, "
                 "route_overlap positions either side), so blocks run on many threads"),
    EGOMAP_COUNT(route_overlap, 0, 1e9,
                 "route: positions decoded on either side of a block, so that its offset estimate "
                 "settles and its paths meet"),
    EGOMAP_REAL(route_step, 0, 3600,
                "seconds; route: the Viterbi takes the first position of each step of this many "
                "seconds and those next to a chain break, and the positions between take the links "
                "around them, split where they fit best (0: every position)"),
};

#undef EGOMAP_REAL
#undef EGOMAP_COUNT

// Exact, case-sensitive match. The result points into the static table, so it stays valid and
// nobody has to free it; null means there is no such name.
const MatchParamSpec* findParam(const std::string& name) {
  for (const MatchParamSpec& p : MATCH_PARAMS) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// findParam for callers that cannot go on without an entry: an unknown name throws, listing every
// name that would have been taken.
const MatchParamSpec& knownParam(const std::string& name) {
  const MatchParamSpec* p = findParam(name);
  if (p == nullptr) {
    throw std::invalid_argument("unknown match parameter '" + name +
                                "' (parameters: " + matchParamNames() + ")");
  }
  return *p;
}

// Why `value` cannot be parameter `p`, or "".
std::string valueProblem(const MatchParamSpec& p, double value) {
  const std::string range = "from " + number(p.min) + " to " + number(p.max);
  // NaN compares false with both limits and would slip through the range tests, hence the isfinite
  // test. The limits themselves are allowed.
  if (!std::isfinite(value) || value < p.min || value > p.max) {
    return std::string(p.name) + ": want a " + (p.count ? "whole number" : "number") + " " + range +
           ", got " + number(value);
  }
  // Reached only by finite values in range. For max_candidates, 2.5 passes the range 1 to 127 but
  // floor gives 2, so the text is "max_candidates: want a whole number from 1 to 127, got 2.5".
  if (p.count != nullptr && value != std::floor(value)) {
    return std::string(p.name) + ": want a whole number " + range + ", got " + number(value);
  }
  return "";
}

}  // namespace

// The index is not checked: `match` must be one of the enumerators that has a name in the table.
const char* matcherName(Match match) { return MATCHER_NAMES[static_cast<int>(match)]; }

Match parseMatcher(const std::string& name) {
  for (std::size_t i = 0; i < std::size(MATCHER_NAMES); ++i) {
    if (name == MATCHER_NAMES[i]) return static_cast<Match>(i);
  }
  // Asking for "last", say, gives "unknown matcher 'last' (first, nearest, route)".
  throw std::invalid_argument("unknown matcher '" + name + "' (" + matcherNames() + ")");
}

const char* readerName(Reader reader) { return READER_NAMES[static_cast<int>(reader)]; }

Reader parseReader(const std::string& name) {
  for (std::size_t i = 0; i < std::size(READER_NAMES); ++i) {
    if (name == READER_NAMES[i]) return static_cast<Reader>(i);
  }
  throw std::invalid_argument("unknown reader '" + name + "' (fast, reference)");
}

std::string matcherNames() {
  std::string s;
  // The separator goes before each name but the first, while the string is still empty, so none
  // trails at the end.
  for (const char* n : MATCHER_NAMES) s.append(s.empty() ? "" : ", ").append(n);
  return s;
}

// A view of the static table, not a copy; its order is also that of matchParamNames and of the
// checks in MatchOptions::validate.
std::span<const MatchParamSpec> matchParams() { return MATCH_PARAMS; }

std::string matchParamNames() {
  std::string s;
  for (const MatchParamSpec& p : MATCH_PARAMS) s.append(s.empty() ? "" : ", ").append(p.name);
  return s;
}

// Both the name and the value are checked before anything is written, so a throw leaves `params`
// as it was.
void setMatchParam(MatchParams& params, const std::string& name, double value) {
  const MatchParamSpec& p = knownParam(name);
  if (std::string problem = valueProblem(p, value); !problem.empty()) {
    throw std::invalid_argument("match parameter " + problem);
  }
  if (p.real != nullptr) {
    params.*p.real = value;
  } else {
    // The cast loses nothing: valueProblem has let through only whole numbers within the entry's
    // limits, which for counts run from 0 to at most 1e9.
    params.*p.count = static_cast<std::size_t>(value);
  }
}

double matchParam(const MatchParams& params, const std::string& name) {
  const MatchParamSpec& p = knownParam(name);
  return p.real != nullptr ? params.*p.real : static_cast<double>(params.*p.count);
}

// Like the other validate methods, returns the problem as text, or "" when there is none, and
// leaves it to the caller to raise it.
std::string ReadOptions::validate() const {
  if (!std::isfinite(x_offset) || !std::isfinite(y_offset)) {
    return "offset: not a finite number: " + number(x_offset) + " " + number(y_offset);
  }
  return "";
}

std::string MatchOptions::validate() const {
  // Fields can be written directly, without setMatchParam, so every entry is checked again here.
  // The first problem in table order is returned, worded as setMatchParam words it.
  for (const MatchParamSpec& p : MATCH_PARAMS) {
    const double value = p.real != nullptr ? params.*p.real : static_cast<double>(params.*p.count);
    if (std::string problem = valueProblem(p, value); !problem.empty()) {
      return "match parameter " + problem;
    }
  }
  return "";
}

std::string ExecOptions::validate() const {
  if (jobs < 1 || jobs > MAX_JOBS) {
    return "jobs: want 1 to " + std::to_string(MAX_JOBS) + ", got " + std::to_string(jobs);
  }
  return "";
}

std::vector<std::string> contextLayerNames() {
  std::vector<std::string> names;
  // The lambda is instantiated once per layer type and uses only the type of its argument. The
  // order in which forEachLayer visits the layers becomes the order of the names.
  layers::forEachLayer([&](auto layer) {
    using Record = typename decltype(layer)::Record;
    // The layer whose records are RoadInfo is left out, so it can be neither chosen by name nor
    // reached through "all".
    if constexpr (!std::is_same_v<Record, RoadInfo>) names.emplace_back(decltype(layer)::NAME);
  });
  return names;
}

std::vector<std::string> parseContextLayers(const std::string& text) {
  const std::vector<std::string> known = contextLayerNames();
  // One flag per known layer, at the same index. Naming a layer twice therefore has no further
  // effect, and the result follows the order of `known`, not that of the text.
  std::vector<bool> chosen(known.size(), false);
  std::size_t from = 0;
  while (true) {
    // With no comma left, find gives npos, which min turns into the end of the text: the last name
    // runs up to there.
    const std::size_t comma = std::min(text.find(',', from), text.size());
    // Names are not trimmed, and an empty one is looked up like any other. For "a," the second
    // pass starts at 2, the text's size, where substr still gives "" rather than throwing.
    const std::string name = text.substr(from, comma - from);
    const auto it = std::find(known.begin(), known.end(), name);
    // "all" may stand among other names; those after it are still checked.
    if (name == "all") {
      chosen.assign(known.size(), true);
    } else if (it != known.end()) {
      chosen[static_cast<std::size_t>(it - known.begin())] = true;
    } else {
      std::string message = "unknown context layer '";
      message.append(name).append("' (all");
      for (const std::string& k : known) message.append(", ").append(k);
      throw std::invalid_argument(message + ")");
    }
    // Tested after the name is handled, so that the last one is not lost.
    if (comma == text.size()) break;
    from = comma + 1;
  }
  std::vector<std::string> layers;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (chosen[i]) layers.push_back(known[i]);
  }
  return layers;
}

// Compares whole names only; "all" has no special meaning here, since parseContextLayers has
// already replaced it with the names themselves.
bool ContextOptions::has(std::string_view layer) const {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

std::string ContextOptions::validate() const {
  const std::vector<std::string> known = contextLayerNames();
  for (const std::string& layer : layers) {
    if (std::find(known.begin(), known.end(), layer) == known.end()) {
      return "context: unknown layer '" + layer + "'";
    }
  }
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  // Infinity passes.
  if (!(radius >= 0.0)) {
    return "context radius: want a number >= 0, got " + number(radius);
  }
  return "";
}

std::string Options::validate() const {
  // All four groups are validated before the loop starts; the order of the list decides which
  // problem is reported when several have one.
  for (std::string problem :
       {read.validate(), match.validate(), context.validate(), exec.validate()}) {
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace run
