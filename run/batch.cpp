/*
 * Annotates many run folders against one map that is loaded once, then reports the outcome as a
 * text line and an optional JSON summary. runBatch puts the common data into a shared State and
 * lets TBB workers call processRun, which hands each result to State under its mutex. The report
 * is made once, after the last run or earlier from the interrupt hook, and covers the runs
 * finished by then. Around this, run lists are read and split into shards beforehand, and the
 * summaries of several batches can be parsed and merged into one afterwards.
 */
#include <egomap/batch.h>
#include <egomap/csv_writer.h>
#include <egomap/layers.h>
#include <egomap/output_file.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "progress.h"
#include "sidecar.h"

namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

// Indexed by the numeric value of Status, and searched by parseSummary to get back from name to
// value, so the order must follow the enum.
constexpr const char* STATUS_NAMES[] = {"annotated", "skipped", "failed"};

// Adds a slash only where the folder has none at its end: "a" and "a/" both give "a/EgoMap.csv".
std::string inRun(const std::string& run, const char* name) {
  return run + (!run.empty() && run.back() == '/' ? "" : "/") + name;
}

// Clock is a steady clock, so setting the system time during a batch cannot distort a duration.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// sigabbrev_np gives the name without its prefix, "INT" for SIGINT, and null for a number it does
// not know; the number itself is then shown.
std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

// The sums behind both the text line and the JSON totals, so the two agree. events stays empty
// when no run counted events, which lets both leave them out instead of showing zeros.
struct Totals {
  std::uint64_t counts[3] = {0, 0, 0};  // by Status
  std::uint64_t rows = 0, ego_rows = 0, off_link = 0;
  std::uint64_t flagged = 0;               // runs flagged by --warn-off-link
  std::optional<run::EventCounts> events;  // summed over the runs that counted them
};

// Adds up the runs whatever their status: one that was annotated but failed while its events were
// counted still contributes its rows.
Totals totalsOf(const Summary& s) {
  Totals t;
  for (const RunResult& r : s.runs) {
    ++t.counts[static_cast<int>(r.status)];
    t.rows += r.stats.rows;
    t.ego_rows += r.stats.ego_rows;
    t.off_link += r.stats.off_link;
    t.flagged += r.off_link_flagged;
    if (r.events) {
      if (!t.events) t.events = run::EventCounts{};
      for (std::size_t k = 0; k < run::EVENT_KIND_COUNT; ++k) (*t.events)[k] += (*r.events)[k];
    }
  }
  return t;
}

// A fraction from 0 to 1, not a percentage. An empty whole gives 0, which also keeps NaN out of
// the JSON.
double share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::uint64_t eventTotal(const run::EventCounts& counts) {
  std::uint64_t n = 0;
  for (const std::uint64_t c : counts) n += c;
  return n;
}

// {"link": N, ..., "total": N}
nlohmann::ordered_json eventsJson(const run::EventCounts& counts) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (std::size_t k = 0; k < run::EVENT_KIND_COUNT; ++k) {
    j[run::eventKindName(static_cast<run::EventKind>(k))] = counts[k];
  }
  // Derived from the kinds; parseSummary reads back the kinds alone.
  j["total"] = eventTotal(counts);
  return j;
}

double perSecond(std::uint64_t count, double seconds) {
  return seconds > 0.0 ? static_cast<double>(count) / seconds : 0.0;
}

// What the summary must never replace.
run::OutputGuard summaryGuard(const Options& options) {
  // Collects the inputs, outputs, run list and map files that a summary path must not name.
  // runBatch checks it before the work starts, and State::report again just before writing.
  run::OutputGuard guard;
  for (const std::string& r : options.runs) {
    guard.keep("input", inRun(r, "ObjState.csv"))
        .keepWritten("annotated run", inRun(r, "EgoMap.csv"));
  }
  guard.keep("run list", options.runs_from)
      .keep("compiled map", options.run.map_file)
      .keepMapTables(options.run.map_dir);
  return guard;
}

// What the workers, the progress line and the signal thread share.
struct State {
  const Options options;  // a copy: the signal thread's hook may outlive runBatch
  Clock::time_point start;
  std::vector<RunResult> results;  // by list position
  std::vector<char> done;          // results[i] is final
  std::mutex mutex;                // guards results, done, counters and reported
  std::uint64_t finished = 0;
  std::uint64_t rows = 0;
  bool reported = false;  // the summary has been printed (at the end or on a signal)
  // Workers add to this while they read, outside the mutex. Relaxed loads suffice, because the
  // value feeds an estimate and orders no other data.
  std::atomic<std::uint64_t> bytes_read{0};
  // Set before the workers start and not changed later, so it is read without the lock. It stays 0
  // when progress is off.
  std::uint64_t total_bytes = 0;
  std::unique_ptr<progress::Line> line;
  run::EventMap event_map;  // the map's features for Options::events

  State(const Options& o, Clock::time_point t) : options(o), start(t) {}

  std::string progressText() {
    // Called by the progress thread; reads the counters under the lock.
    std::uint64_t n = 0, r = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = finished;
      r = rows;
    }
    const double elapsed = since(start);
    char buf[160];
    const std::uint64_t read = bytes_read.load(std::memory_order_relaxed);
    std::string left = "--:--";
    // The rest is estimated from the bytes read so far: after 30 s with 25 of 100 MB read, 30 * 75
    // / 25 gives 90 s. The first test avoids a division by zero; the second keeps the unsigned
    // subtraction from wrapping when more was read than the files' sizes promised.
    if (read > 0 && total_bytes >= read) {
      left = progress::formatDuration(elapsed * static_cast<double>(total_bytes - read) /
                                      static_cast<double>(read));
    }
    std::snprintf(buf, sizeof buf, "egomap batch: %" PRIu64 "/%zu runs, %.0f rows/s, %s left", n,
                  results.size(), perSecond(r, elapsed), left.c_str());
    return buf;
  }

  // Called once per run, with an index no other worker has. Counters, result and done flag change
  // under one lock, so a signal arriving meanwhile sees the run either complete or not at all.
  void record(std::size_t i, RunResult result) {
    std::lock_guard<std::mutex> lock(mutex);
    rows += result.stats.rows;
    ++finished;
    results[i] = std::move(result);
    done[i] = 1;
  }

  //! The summary of the runs finished so far; under the lock.
  Summary summaryLocked(const std::string& interrupted) const {
    Summary s;
    // Counts all the runs given, while runs below receives the finished ones, so an interrupted
    // batch shows how many are lacking.
    s.listed = results.size();
    s.seconds = since(start);
    s.interrupted = interrupted;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (done[i]) s.runs.push_back(results[i]);
    }
    return s;
  }

  //! Prints the summary line and writes the summary file, once. False when
  //! the summary file could not be written.
  bool report(const std::string& interrupted) {
    // Stopped before the mutex is taken: the progress thread takes the same mutex in progressText,
    // so waiting for it with the lock held could deadlock.
    line->stop();
    Summary s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The end of the batch and a signal can both arrive here. Whoever sets the flag first takes
      // a copy of the results and reports; the other returns at once. Printing and writing then
      // work on that copy without holding up record().
      if (reported) return true;
      reported = true;
      s = summaryLocked(interrupted);
    }
    if (!options.quiet) line->print(summaryLine(s) + "\n");
    if (options.summary.empty()) return true;
    try {
      // Again now: an EgoMap.csv the batch has just written is kept too.
      summaryGuard(options).check(options.summary);
      writeFileAtomically(options.summary, summaryJson(s));
    } catch (const std::exception& e) {
      // The error is printed and returned instead of thrown, because the interrupt hook calls this
      // too. runBatch turns false into exit code 1.
      line->print(printable(e.what()) + "\n");
      return false;
    }
    return true;
  }
};

// --warn-off-link: flags an annotated run with too many ego rows on no link,
// or none at all, and says so unless quiet.
void flagOffLink(const Options& options, RunResult& result, progress::Line& line) {
  const run::RunStats& st = result.stats;
  const double percent = offLinkPercent(result);
  // A run without ego rows has the percentage -1 and is flagged whatever the limit. Otherwise the
  // limit itself is still allowed: with a limit of 5, 2 of 40 ego rows (5 %) pass and 3 of 40 (7.5
  // %) are flagged. The flag is set even when quiet suppresses the message, since the summary
  // shows it.
  result.off_link_flagged = percent < 0.0 || percent > options.warn_off_link;
  if (!result.off_link_flagged || options.quiet) return;
  if (st.ego_rows == 0) {
    line.print("egomap batch: " + result.path + ": no ego row of " + std::to_string(st.rows) +
               " rows\n");
    return;
  }
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", options.warn_off_link);
  line.print("egomap batch: " + result.path + ": " + run::offLinkPercent(st.off_link, st.ego_rows) +
             " % of " + std::to_string(st.ego_rows) +
             " ego rows on no link (above --warn-off-link " + limit + ")\n");
}

// Handles one run on a worker thread: annotate or skip, count events, record the result, then
// write the sidecar. Exceptions from annotating and counting become a FAILED result, so one bad
// folder does not stop the others. The map is shared by the workers and is only read.
void processRun(State& state, const HdMap& map, std::size_t i) {
  const Options& options = state.options;
  RunResult result;
  result.path = options.runs[i];
  const auto start = Clock::now();
  std::optional<struct stat> input_state;  // ObjState.csv before the run read it
  // A copy for each run, so that setting the paths below does not touch what other workers use.
  run::Options o = options.run;
  o.read.input = inRun(result.path, "ObjState.csv");
  o.output = inRun(result.path, "EgoMap.csv");
  o.exec.bytes_read = &state.bytes_read;
  // --resume: the output is kept when its sidecar shows it was made from this
  // input by this map, matcher, options and program version.
  if (options.resume && run::sidecarMatches(o)) {
    // stats keeps its initial values for a skipped run, as nothing was read; summaryJson therefore
    // gives null for its off_link percentage.
    result.status = Status::SKIPPED;
    run::removeStaleTemporaries(inRun(result.path, "EgoMap.csv"));
  } else {
    try {
      // The sidecar is written once the run is recorded: a signal in between
      // lists the run and leaves it without one (a later --resume redoes it).
      run::Options unrecorded = o;
      // The empty hash keeps annotateWith from writing the sidecar itself; o still has the hash
      // for updateSidecar at the end.
      unrecorded.map_hash.clear();
      // Taken before annotateWith opens the file. A state taken afterwards could describe an input
      // that was replaced in the meantime and that this output was not made from.
      input_state = run::inputState(o.read.input);
      result.stats = run::annotateWith(map, unrecorded);
      result.status = Status::ANNOTATED;
      flagOffLink(options, result, *state.line);
    } catch (const std::exception& e) {
      run::holdIfInterrupted();  // not a failure of the run: a signal removed its file
      result.status = Status::FAILED;
      result.error = e.what();
      // One write per message, so concurrent failures never mix mid-line.
      state.line->print(printable(result.path + ": " + result.error) + "\n");
    }
  }
  // Events are counted from the finished EgoMap.csv, so skipped runs have them too. A failure here
  // marks the run FAILED and, as annotated is then false, a freshly written output gets no
  // sidecar.
  if (options.events && result.status != Status::FAILED) {
    try {
      result.events = run::countEvents(run::events(o.output, state.event_map));
    } catch (const std::exception& e) {
      result.status = Status::FAILED;
      result.error = std::string("events: ") + e.what();
      state.line->print(printable(result.path + ": " + result.error) + "\n");
    }
  }
  result.stats.seconds = since(start);
  // Read before result is moved into record(), after which its contents can no longer be relied
  // on.
  const bool annotated = result.status == Status::ANNOTATED;
  state.record(i, std::move(result));
  struct stat written {};
  // Only a regular file gets a sidecar; an output that is a device or a pipe has no lasting
  // content to compare later.
  if (annotated && ::stat(o.output.c_str(), &written) == 0 && S_ISREG(written.st_mode))
    run::updateSidecar(o, input_state, written);
}

}  // namespace

// Returns a percentage from 0 to 100, or -1 when there are no ego rows to relate to. Callers must
// test for the negative value before showing it.
double offLinkPercent(const RunResult& r) {
  if (r.stats.ego_rows == 0) return -1.0;
  return 100.0 * static_cast<double>(r.stats.off_link) / static_cast<double>(r.stats.ego_rows);
}

// Reads "index/count". index and count are assigned only on success, so a false return leaves the
// caller's values untouched.
bool parseShard(const std::string& text, unsigned& index, unsigned& count) {
  // Plain decimal digits on both sides of the slash: no sign, no blank.
  const auto number = [](const char* first, const char* last, unsigned& value) {
    if (first == last || *first < '0' || *first > '9') return false;
    // A number too large for unsigned is reported through ec, and comparing end with last rejects
    // trailing characters, as in "1/4x" or "1/4/2".
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const char* begin = text.data();
  unsigned k = 0, n = 0;
  if (!number(begin, begin + slash, k) || !number(begin + slash + 1, begin + text.size(), n)) {
    return false;
  }
  // The index counts from zero: "0/4" to "3/4" are valid and "4/4" is not. This also rejects a
  // count of 0, which would leave the loop in selectShard without a step.
  if (k >= n) return false;
  index = k;
  count = n;
  return true;
}

// Picks one shard's share of the runs. Each shard works on its own, so all must be given the same
// list and count for the shares to be disjoint and complete. count must be at least 1.
std::vector<std::string> selectShard(std::vector<std::string> runs, unsigned index,
                                     unsigned count) {
  // Sorting makes the shares independent of the order in which the runs were listed, and puts
  // equal paths side by side for unique.
  std::sort(runs.begin(), runs.end());  // std::string's order is byte-wise
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  // One folder under two spellings would be two runs racing for one output.
  std::set<std::pair<dev_t, ino_t>> folders;
  std::vector<std::string> distinct;
  distinct.reserve(runs.size());
  for (std::string& run : runs) {
    struct stat st {};
    // Device and inode identify the folder, so "a" and "a/" count once, under the spelling that
    // sorts first. A path that stat cannot reach stays in the list, so it is not dropped silently.
    if (stat(run.c_str(), &st) == 0 && !folders.emplace(st.st_dev, st.st_ino).second) continue;
    distinct.push_back(std::move(run));
  }
  std::vector<std::string> kept;
  // Takes every count-th run, which spreads neighbouring folders over the shards: index 1 of 3
  // takes positions 1, 4 and 7 out of 8. An index past the end gives an empty list.
  for (std::size_t i = index; i < distinct.size(); i += count) {
    kept.push_back(std::move(distinct[i]));
  }
  return kept;
}

std::vector<std::string> parseRunList(std::string_view text, const std::string& name) {
  std::vector<std::string> runs;
  std::size_t number = 0;
  while (!text.empty()) {
    // Empty lines are counted too, so the number in an error message is the one an editor shows.
    ++number;
    const std::size_t lf = text.find('\n');
    // Without a line feed lf is npos and substr takes all the rest, so a last line with no newline
    // is still read.
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Lists with CRLF line ends work as well; the carriage return would otherwise become part of
    // the path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) {
      // A path is a C string: the NUL would cut it short and name another folder.
      throw std::runtime_error("egomap batch: cannot read " + printable(name) +
                               ": NUL byte in line " + std::to_string(number));
    }
    // Only lines of length zero are dropped. Blanks are kept, since they may belong to a folder's
    // name, and repeated paths stay in the list.
    if (!line.empty()) runs.emplace_back(line);
  }
  return runs;
}

std::vector<std::string> readRunList(const std::string& path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  const auto failure = [&](int err) {
    return std::runtime_error("egomap batch: cannot read " + printable(name) + ": " +
                              std::strerror(err));
  };
  // A single dash reads descriptor 0, which this function did not open and therefore leaves open
  // at the end.
  const int fd = standard_input ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  std::string text;
  int err = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A read interrupted by a signal (EINTR) is tried again by the loop. Other errors are saved
      // at once, because close() below may overwrite errno.
      err = errno;  // EISDIR for a folder
      break;
    }
  }
  if (!standard_input) close(fd);
  if (err != 0) throw failure(err);
  return parseRunList(text, name);
}

// Makes text from paths and errors fit for one line of output by escaping control characters.
// Backslashes stay as they are, so the result is for display and cannot be turned back into the
// path.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, and the bytes of UTF-8 text would then be negative and fail the test
    // against 0x20. As unsigned values they pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // An escape such as \x1B takes four characters and the terminating NUL, so it fits.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::string summaryLine(const Summary& s) {
  const Totals t = totalsOf(s);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "egomap batch: %" PRIu64 " annotated, %" PRIu64 " skipped, %" PRIu64
                " failed of %" PRIu64 " runs%s%s; %" PRIu64 " rows, %" PRIu64
                " ego rows, %.2f%% of them on no link; %.2f s, %.0f rows/s",
                t.counts[0], t.counts[1], t.counts[2], s.listed,
                s.interrupted.empty() ? "" : ", interrupted by ", s.interrupted.c_str(), t.rows,
                t.ego_rows, 100.0 * share(t.off_link, t.ego_rows), s.seconds,
                perSecond(t.rows, s.seconds));
  std::string line = buf;
  // Appended only when events were counted, so a batch without them does not claim to have found
  // none.
  if (t.events) line += "; " + std::to_string(eventTotal(*t.events)) + " events";
  if (t.flagged > 0) {
    line += "; " + std::to_string(t.flagged) + (t.flagged == 1 ? " run" : " runs") +
            " flagged by --warn-off-link";
  }
  return line;
}

std::string summaryJson(const Summary& s) {
  using Json = nlohmann::ordered_json;
  // Keeps the order of s.runs and leaves out events for runs that did not count them. In each run
  // off_link is a percentage, while share_on_no_link in the totals is a fraction: 3 of 40 rows
  // appear as 7.5 and 0.075.
  Json runs = Json::array();
  for (const RunResult& r : s.runs) {
    Json run = {
        {"path", r.path},
        {"status", STATUS_NAMES[static_cast<int>(r.status)]},
        {"rows", r.stats.rows},
        {"ego_rows", r.stats.ego_rows},
        {"rows_on_no_link", r.stats.off_link},
        {"off_link", r.status == Status::ANNOTATED && r.stats.ego_rows > 0 ? Json(offLinkPercent(r))
                                                                           : Json(nullptr)},
        {"off_link_flagged", r.off_link_flagged},
        {"seconds", r.stats.seconds},
        {"error", r.status == Status::FAILED ? Json(r.error) : Json(nullptr)}};
    if (r.events) run["events"] = eventsJson(*r.events);
    runs.push_back(std::move(run));
  }
  const Totals t = totalsOf(s);
  Json totals = {
      {"runs", s.listed},
      {"annotated", t.counts[0]},
      {"skipped", t.counts[1]},
      {"failed", t.counts[2]},
      {"rows", t.rows},
      {"ego_rows", t.ego_rows},
      {"rows_on_no_link", t.off_link},
      {"share_on_no_link", share(t.off_link, t.ego_rows)},
      {"off_link_flagged", t.flagged},
      {"seconds", s.seconds},
      {"rows_per_second", perSecond(t.rows, s.seconds)},
      {"interrupted", s.interrupted.empty() ? Json(nullptr) : Json(s.interrupted)},
  };
  if (t.events) totals["events"] = eventsJson(*t.events);
  return Json{{"runs", runs}, {"totals", totals}}.dump(2) + "\n";
}

// Reads back what summaryJson wrote. From the totals it takes only the listed runs, the seconds
// and the interruption, which the runs cannot tell; the other sums are computed anew when needed.
// Missing keys and wrong types end in a std::runtime_error.
Summary parseSummary(const std::string& text) {
  using nlohmann::json;
  Summary s;
  try {
    const json j = json::parse(text);
    for (const json& r : j.at("runs")) {
      RunResult result;
      result.path = r.at("path").get<std::string>();
      const std::string status = r.at("status").get<std::string>();
      // The position of the name in the table is the value of the Status.
      const auto* name = std::find_if(std::begin(STATUS_NAMES), std::end(STATUS_NAMES),
                                      [&](const char* n) { return status == n; });
      if (name == std::end(STATUS_NAMES)) throw std::runtime_error("unknown status " + status);
      result.status = static_cast<Status>(name - std::begin(STATUS_NAMES));
      result.stats.rows = r.at("rows").get<std::uint64_t>();
      result.stats.ego_rows = r.at("ego_rows").get<std::uint64_t>();
      result.stats.off_link = r.at("rows_on_no_link").get<std::uint64_t>();
      result.stats.seconds = r.at("seconds").get<double>();
      if (!r.at("error").is_null()) result.error = r.at("error").get<std::string>();
      // Absent from the summaries of earlier versions.
      result.off_link_flagged = r.value("off_link_flagged", false);
      // Events are optional for a run, but once present they must hold every kind; at() throws for
      // a missing one.
      if (r.contains("events")) {
        const json& e = r.at("events");
        run::EventCounts counts{};
        for (std::size_t k = 0; k < run::EVENT_KIND_COUNT; ++k) {
          counts[k] = e.at(run::eventKindName(static_cast<run::EventKind>(k))).get<std::uint64_t>();
        }
        result.events = counts;
      }
      s.runs.push_back(std::move(result));
    }
    const json& totals = j.at("totals");
    s.listed = totals.at("runs").get<std::uint64_t>();
    s.seconds = totals.at("seconds").get<double>();
    if (!totals.at("interrupted").is_null()) s.interrupted = totals.at("interrupted");
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("not an egomap batch summary: ") + e.what());
  }
  return s;
}

// The order matters: close() comes before commit(), so that the text is complete when it takes its
// final place, and an exception from either writing step skips the commit.
void writeFileAtomically(const std::string& path, const std::string& text) {
  run::OutputFile output(path);
  const auto writer = output.openWriter(path);
  writer->write(text);
  writer->close();
  output.commit();
}

// Returns 0 when no run failed and the summary was written, otherwise 1, also for a map without
// links. Invalid options and a summary path that would replace a protected file throw before any
// run starts.
int runBatch(const Options& options) {
  const auto start = Clock::now();
  if (std::string problem = options.run.validate(); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  // Checked before the map is loaded, so a bad summary path shows up at once and not after all the
  // runs.
  if (!options.summary.empty()) summaryGuard(options).check(options.summary);
  const unsigned jobs = options.run.exec.jobs;
  // The map's content, hashed once before it is read: every run's sidecar
  // records it and --resume compares it.
  Options with_hash = options;
  // If the map changes between hashing and loading, the sidecars carry the older hash, so a later
  // --resume sees a difference and redoes the runs.
  with_hash.run.map_hash = run::mapContentHash(options.run);
  const HdMap map = run::loadRunMap(options.run, run::threadsFor(jobs));
  if (map.size(layers::Layer<RoadInfo>::NAME) == 0) return 1;

  // Shared with the signal thread's hook, which may outlive this call.
  const auto state = std::make_shared<State>(with_hash, start);
  if (options.events) {
    state->event_map =
        run::EventMap::fromSource(run::mapSourceOf(options.run), run::threadsFor(jobs));
  }
  // The vectors get their full size before workers and hook exist. Later code only assigns to
  // elements, so nothing is reallocated while threads use them.
  state->results.resize(options.runs.size());
  state->done.assign(options.runs.size(), 0);
  for (std::size_t i = 0; i < options.runs.size(); ++i) state->results[i].path = options.runs[i];
  if (progress::enabled()) {
    for (const std::string& r : options.runs) {
      struct stat st {};
      if (stat(inRun(r, "ObjState.csv").c_str(), &st) == 0) {
        // An input that cannot be examined adds nothing here; its run still takes place and
        // reports its own error.
        state->total_bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  // The callback gets a plain pointer because State owns the line: a shared_ptr would form a cycle
  // and State would never be freed. The line must exist before the hook is set, since report()
  // uses it without a check.
  state->line = std::make_unique<progress::Line>([s = state.get()] { return s->progressText(); });
  // The hook holds its own shared_ptr, which keeps State alive if a signal is being handled while
  // this function returns.
  run::setInterruptHook([state](int sig) { state->report(signalName(sig)); });

  // The workers iterate over list positions, so each result lands at its run's place whatever the
  // order in which runs finish.
  std::vector<std::size_t> order(options.runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  run::onThreads(jobs, [&] {
    tbb::parallel_for_each(order.begin(), order.end(),
                           [&](std::size_t i) { processRun(*state, map, i); });
  });

  // Reported before the hook is removed: a signal in between finds the flag set and does not print
  // a second summary.
  const bool written = state->report("");
  run::setInterruptHook({});
  bool failed = false;
  for (const RunResult& r : state->results) failed = failed || r.status == Status::FAILED;
  return failed || !written ? 1 : 0;
}

// Combines the summaries of several batches, such as the shards of one list, into one file. An
// input that is unreadable or not a summary throws before anything is written.
int mergeSummaries(const std::string& output, const std::vector<std::string>& inputs, bool quiet) {
  Summary merged;
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in.is_open()) text << in.rdbuf();
    // An empty file opens and reads without error, so it passes this test and is rejected by
    // parseSummary.
    if (!in.is_open() || in.bad()) {
      throw std::runtime_error("egomap batch: cannot read summary " + printable(path) + ": " +
                               std::strerror(errno));
    }
    Summary s;
    try {
      s = parseSummary(text.str());
    } catch (const std::exception& e) {
      throw std::runtime_error("egomap batch: " + printable(path) + ": " + e.what());
    }
    for (RunResult& r : s.runs) merged.runs.push_back(std::move(r));
    merged.listed += s.listed;
    // The batches are taken to have run side by side, so the longest one gives the duration: 40 s
    // and 55 s merge to 55 s, and the merged rows per second follow from that. The listed runs are
    // added up instead.
    merged.seconds = std::max(merged.seconds, s.seconds);
    // The first interruption in the order of the inputs is kept; later ones are not shown.
    if (merged.interrupted.empty()) merged.interrupted = s.interrupted;
  }
  // Sorting by path makes the result independent of how the runs were sharded. A path found in
  // several inputs is kept each time, in input order, because the sort is stable.
  std::stable_sort(merged.runs.begin(), merged.runs.end(),
                   [](const RunResult& a, const RunResult& b) { return a.path < b.path; });
  writeFileAtomically(output, summaryJson(merged));
  if (!quiet) std::cerr << summaryLine(merged) << std::endl;
  const bool failed = std::any_of(merged.runs.begin(), merged.runs.end(),
                                  [](const RunResult& r) { return r.status == Status::FAILED; });
  return failed ? 1 : 0;
}

}  // namespace batch
