// The annotation run: ObjState.csv in, EgoMap.csv out.
//
// The run is a pipeline of stages that the single run, the batch and the
// matchers share:
//   read   ObjState.csv rows -> EgoRow (ego rows only, shifted into the map frame)
//   match  EgoRow -> RowMatch (per row for first/nearest; the whole run for route)
//   format EgoRow + RowMatch -> EgoMap.csv lines, written in input order
#pragma once

#include <egomap/hd_map.h>
#include <egomap/map_source.h>
#include <egomap/map_types.h>
#include <egomap/matching.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace run {

inline constexpr double X_OFFSET = 258109.4239876;  //!< added to every ego posX
inline constexpr double Y_OFFSET = 4149969.964821;  //!< added to every ego posY
inline constexpr int EGO_PLAYER_ID = 1;

//! How each ego row's link is chosen.
enum class Match {
  FIRST,    //!< the first link in table order within (lanenum*3.5)*0.8 (the default)
  NEAREST,  //!< per row, the best link for that position and heading alone
  ROUTE,    //!< the best sequence of links over the whole run
};

//! The matcher's name on the command line and in Python: "first", "nearest" or "route".
const char* matcherName(Match match);
//! The matcher called `name` (as matcherName gives it); throws
//! std::invalid_argument "unknown matcher 'NAME' (first, nearest, route)" otherwise.
Match parseMatcher(const std::string& name);
//! The matcher names, ", "-separated, in the order of Match: "first, nearest, route".
std::string matcherNames();

//! What reads ObjState.csv. Both give the same rows, the same first error with
//! the same message, and so the same output.
enum class Reader {
  FAST,       //!< the run's own parser, over a mapping of a regular file (the default)
  REFERENCE,  //!< the CSV library's reader, which the fast one follows
};

//! The reader's name on the command line and in Python: "fast" or "reference".
const char* readerName(Reader reader);
//! The reader called `name` (as readerName gives it); throws
//! std::invalid_argument "unknown reader 'NAME' (fast, reference)" otherwise.
Reader parseReader(const std::string& name);

//! Most worker threads any front-end accepts (--jobs, jobs=).
inline constexpr unsigned MAX_JOBS = 1024;

//! What is read: the trajectory and how its ego rows are found and placed.
struct ReadOptions {
  std::string input;             //!< ObjState.csv path, or "-" for standard input
  int ego_id = EGO_PLAYER_ID;    //!< playerId of the ego rows
  double x_offset = X_OFFSET;    //!< added to every ego posX, metres
  double y_offset = Y_OFFSET;    //!< added to every ego posY, metres
  Reader reader = Reader::FAST;  //!< what parses the rows

  //! What is wrong with these options, or "" when nothing: an offset that is
  //! not a finite number.
  std::string validate() const;
};

//! How each ego row is matched, and how much of the match is written.
struct MatchOptions {
  Match matcher = Match::FIRST;  //!< link matcher
  MatchParams params;            //!< the nearest and route matchers' tunables (first uses none)
  bool details = false;          //!< append match_distance, link_offset, lane_id, match_confidence

  //! What is wrong with these options, or "" when nothing: a parameter outside
  //! its range (see matchParams()).
  std::string validate() const;
};

//! How the run is executed; none of it changes what is written.
struct ExecOptions {
  unsigned jobs = 1;  //!< worker threads asked for, 1..MAX_JOBS; 1 is the sequential run
  //! When set, the run adds the bytes of the input it has consumed, as it goes
  //! (progress display; several runs may share one counter).
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  //! Bytes per range when a regular input is read on several threads; 0 for
  //! the default. Only tests set it, to place range boundaries.
  std::size_t range_bytes = 0;

  //! What is wrong with these options, or "" when nothing: jobs outside 1..MAX_JOBS.
  std::string validate() const;
};

//! The map around each row that is written after the link's columns (and the
//! details): per context layer, the first record its query returns at the
//! row's position and heading, within `radius`.
struct ContextOptions {
  //! Context layers, in the registry's order (lane, intersection, crosswalk,
  //! sign, trafficlight, stopline, arrow); empty: no context columns.
  std::vector<std::string> layers;
  double radius = 50.0;  //!< search radius and route look-ahead, map units

  //! Whether `layer` is among layers.
  bool has(std::string_view layer) const;
  //! What is wrong with these options, or "" when nothing: a layer that is no
  //! context layer, or a radius that is negative or not a number.
  std::string validate() const;
};

//! The layers --context takes, in the registry's order: every layer but link.
std::vector<std::string> contextLayerNames();
//! The layers of `text`, a ","-separated list of context layer names or "all",
//! in the registry's order, each once. Throws std::invalid_argument
//! "unknown context layer 'NAME' (all, lane, intersection, ...)" otherwise.
std::vector<std::string> parseContextLayers(const std::string& text);

//! Everything one annotation run needs.
struct Options {
  ReadOptions read;          //!< what is read
  MatchOptions match;        //!< how it is matched
  ContextOptions context;    //!< the map around each row, written after the match
  ExecOptions exec;          //!< how the run is executed
  std::string output;        //!< EgoMap.csv path, or "-" for standard output
  std::string map_dir;       //!< directory holding hd_link.csv (and hd_lane.csv)
  std::string map_file;      //!< a compiled map file to use in place of map_dir's tables
  bool no_compiled = false;  //!< read map_dir's tables even beside a current map.egomap
  //! The content hash of the map tables the run reads (annotate() computes it,
  //! the batch once for all its runs). When set, annotateWith gives a regular
  //! output file its sidecar OUTPUT.egomap.json once the file is in place,
  //! recording how it was made, for --resume; when empty it leaves sidecars alone.
  std::string map_hash;

  //! The first of the groups' problems, or "" when the options can be run.
  std::string validate() const;
};

//! One tunable of MatchParams that can be set by name.
struct MatchParamSpec {
  const char* name;                 //!< the MatchParams field's name
  double MatchParams::*real;        //!< the field when it is a real, else nullptr
  std::size_t MatchParams::*count;  //!< the field when it is a count, else nullptr
  double min;                       //!< smallest value accepted
  double max;                       //!< largest value accepted
  const char* meaning;              //!< one line for --help and the README
};

//! Every settable match parameter, in MatchParams order.
std::span<const MatchParamSpec> matchParams();

//! The parameter names, ", "-separated, in matchParams() order.
std::string matchParamNames();

//! Sets the parameter `name` of `params` to `value`. Throws
//! std::invalid_argument naming the parameter (and the valid names when it is
//! unknown) when the name is unknown or the value not finite, outside the
//! parameter's range or, for a count, not a whole number.
void setMatchParam(MatchParams& params, const std::string& name, double value);

//! The parameter `name` of `params` (a count as a double); throws
//! std::invalid_argument when the name is unknown.
double matchParam(const MatchParams& params, const std::string& name);

//! The threads a run asked for `jobs` uses: at most the parallelism the
//! process allows (its available cores), at least 1. More would only queue on
//! the same cores; the output is the same for any number.
unsigned threadsFor(unsigned jobs);

//! Runs `body` on a task arena of threadsFor(jobs) threads (the calling thread
//! among them), so that its parallel stages run as the arena's tasks on no more
//! threads. The one place the run library makes its threads.
void onThreads(unsigned jobs, const std::function<void()>& body);

//! Calls `body(begin, end)` on contiguous slices covering [0, count), of at
//! least `min_slice` items each, on threadsFor(jobs) threads; the first
//! exception thrown by a slice is rethrown once every slice has ended.
void forSlices(unsigned jobs, std::size_t count, std::size_t min_slice,
               const std::function<void(std::size_t, std::size_t)>& body);

//! One ego row as the run holds it: posX and posY already shifted.
struct EgoRow {
  double sim_time = 0.0;  //!< simTime as read
  int sim_frame = 0;      //!< simFrame as read
  double x = 0.0;         //!< posX + x offset, map frame
  double y = 0.0;         //!< posY + y offset, map frame
  double h = 0.0;         //!< posH as read, radians
};

//! The link chosen for one ego row.
struct RowMatch {
  const RoadInfo* link = nullptr;  //!< into the map's links, or the link placeholder
  double distance = 0.0;           //!< metres from the position to the link's polyline
  double offset = 0.0;             //!< metres along the link to the position's projection
  int lane_id = 0;                 //!< the link's nearest lane, or the lane placeholder id
  double confidence = 1.0;         //!< LinkMatch::confidence
};

//! What one run read and wrote.
struct RunStats {
  std::uint64_t rows = 0;      //!< data rows of ObjState.csv
  std::uint64_t ego_rows = 0;  //!< of which ego rows (one output line each)
  std::uint64_t off_link = 0;  //!< ego rows that got the link placeholder
  double seconds = 0.0;        //!< wall time of the run
};

//! Cores this process may run on (its CPU affinity), at least 1: the default
//! number of jobs.
unsigned availableCores();

//! The jobs of a run that names none: availableCores(), at most MAX_JOBS.
unsigned defaultJobs();

//! The map a run needs: links always, lanes too for --details. The readers
//! report on standard error; when the link table yields no links,
//! "没有读取到道路信息。" follows and the map has no links (the run must stop).
//! The tables are read and indexed on `threads` threads, with the same map and
//! the same messages whatever their number.
HdMap loadRunMap(const std::string& map_dir, bool with_lanes, unsigned threads = 1);
//! As above, with the tables `options` reads: links, lanes for --details or the
//! lane context (and the route distances), and each context layer's table;
//! from the compiled map that mapSourceOf(options) chooses (chooseCompiled),
//! which writes the messages of the same tables as reading them writes.
HdMap loadRunMap(const Options& options, unsigned threads = 1);
//! The map options of `options`.
MapSource mapSourceOf(const Options& options);

//! Refuses an output that is the input (standard input for "-") or one of the
//! map's tables in options.map_dir, by device and inode (OutputGuard): throws
//! std::runtime_error naming both.
void checkOutputTarget(const Options& options);

//! ObjState.csv opened and its header read, ready for its rows: checkOutputTarget
//! first, so that nothing is read for a refused output. Throws the reader's
//! io::error::... when the file cannot be opened or its header is bad. With
//! more than one job, a regular file is opened for reading in ranges on the
//! caller's task arena; anything else ("-" for standard input, a FIFO, a
//! device) is read sequentially, streaming.
class RunInput {
 public:
  explicit RunInput(const Options& options);
  ~RunInput();
  RunInput(RunInput&&) noexcept;
  RunInput& operator=(RunInput&&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend RunStats annotateWith(const HdMap& map, const Options& options, RunInput input);
};

//! Annotates one run against an already loaded map: reads options.read.input
//! (header first, so a bad input leaves the output untouched), writes
//! options.output atomically. Reader and writer failures are thrown
//! (io::error::..., std::runtime_error); the output is then left as it was.
//! Read in ranges or not, the run writes the same bytes and fails with the same
//! message. Its parallel stages run as tasks of the caller's task arena.
RunStats annotateWith(const HdMap& map, const Options& options);
//! As above, on an input already opened.
RunStats annotateWith(const HdMap& map, const Options& options, RunInput input);

//! loadRunMap + annotateWith, on threadsFor(options.exec.jobs) threads (see
//! onThreads). Returns 0 after a complete run and 1 when the link table
//! yields no links (the message is on standard error). Throws
//! std::invalid_argument with options.validate()'s message for options that
//! cannot be run.
int annotate(const Options& options);

//! As above, also handing back what the run read and wrote (left as it was
//! when the status is 1).
int annotate(const Options& options, RunStats& stats);

//! P of the share of ego rows on no link, 100 * off_link / ego_rows with one
//! decimal ("37.5"): "100.0" only when every ego row is on no link and "0.0"
//! only when none is or there is no ego row.
std::string offLinkPercent(std::uint64_t off_link, std::uint64_t ego_rows);

//! The run's one-line summary, no line end:
//! "egomap: wrote PATH: N ego rows of M, K on no link (P %)" with M the data
//! rows read, K the ego rows on the link placeholder, P offLinkPercent; PATH is
//! "standard output" for "-".
std::string summaryLine(const RunStats& stats, const std::string& output);

//! Where a run of `input` writes when no output is given: beside it,
//! EgoMap.csv for an input named ObjState.csv and X.EgoMap.csv for any other
//! X.csv (or a name X without .csv).
std::string defaultOutputFor(const std::string& input);

//! The EgoMap.csv header line, with the detail columns when asked ("\n" ended).
std::string egoMapHeader(bool details);
//! The header line of a run on `options`: with its detail and context columns.
std::string egoMapHeader(const Options& options);

//! The context columns of a run on `options`, in their order: per context
//! layer its columns (lane_id not when the details write it), then, with the
//! route matcher, stopline_route_distance and trafficlight_route_distance for
//! the stopline and trafficlight layers.
std::vector<std::string> contextColumnNames(const Options& options);

//! The context columns of each row of `rows` matched as `matches` (matchRows
//! on the same rows: the route distances follow the route matcher's links over
//! the whole run), as contextColumnNames lists them: out[c][i] is column c of
//! row i, NaN where the field is empty. A map loaded by loadRunMap(options).
std::vector<std::vector<double>> contextColumns(const HdMap& map, const Options& options,
                                                const std::vector<EgoRow>& rows,
                                                const std::vector<RowMatch>& matches);

//! The ego rows of options.read.input ("-": standard input) in input order,
//! shifted by the offsets, read on one thread by the CSV library (the values
//! the fast reader gives too). Throws the reader's error as the run reports it.
std::vector<EgoRow> readEgoRows(const Options& options);

//! Chooses the link of each row of `rows` (out.size() == rows.size()), and
//! fills distance, offset and lane_id when options.match.details (else they keep
//! their defaults). first/nearest decide each row alone, so any slice of a run
//! may be matched on its own; route must be given the whole run's ego rows in
//! input order. Safe to call concurrently on the same map.
void matchRows(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
               std::vector<RowMatch>& out);

//! Appends one EgoMap.csv line per row to `out`, in order: playerId is
//! options.read.ego_id, the detail columns follow when options.match.details.
void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                const Options& options, std::string& out);
//! As above for rows[begin, end) only.
void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                std::size_t begin, std::size_t end, const Options& options, std::string& out);
//! Appends ",match_distance,link_offset,lane_id,match_confidence" of `match`: the detail
//! columns of one EgoMap.csv line; without lane_id when `lane_id` is false (the
//! context's lane group writes it then). match_confidence has three decimals.
void appendDetailColumns(const RowMatch& match, std::string& out, bool lane_id = true);
//! As above, written at `out` (room for 4 values of 328 bytes); returns the end.
char* writeDetailColumns(const RowMatch& match, char* out, bool lane_id = true);

}  // namespace run
