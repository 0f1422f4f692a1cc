// egomap batch: many runs against one map, read and indexed once, on one pool
// of workers. Each run directory holds ObjState.csv and receives EgoMap.csv,
// written exactly as a single run writes it.
#pragma once

#include <egomap/events.h>
#include <egomap/run.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batch {

struct Options {
  run::Options run;               //!< the runs' shared options (read.input, output unused)
  std::vector<std::string> runs;  //!< run directories, as given
  unsigned shard_index = 0;       //!< keep the shard_index-th part ...
  unsigned shard_count = 1;       //!< ... of shard_count (see selectShard)
  bool resume = false;            //!< skip runs whose EgoMap.csv is up to date
  bool quiet = false;             //!< no summary line on standard error
  //! Flag an annotated run with more than this percentage of its ego rows on
  //! no link, or with no ego row at all (0..100).
  double warn_off_link = 50.0;
  //! Count each annotated or skipped run's events (run::events on its
  //! EgoMap.csv with the map's intersections, crosswalks and stop lines) into
  //! the summary; off, the summary is as it was without it.
  bool events = false;
  std::string summary;    //!< JSON summary path; empty for none
  std::string runs_from;  //!< the run list read ("-": standard input); empty for none
};

enum class Status { ANNOTATED, SKIPPED, FAILED };

//! One run of the batch as the summary reports it.
struct RunResult {
  std::string path;                //!< the run directory as given
  Status status = Status::FAILED;  //!<
  run::RunStats stats;             //!< rows read (0 when skipped or failed), seconds spent
  std::string error;               //!< the message a single run prints, when failed
  bool off_link_flagged = false;   //!< annotated, and above Options::warn_off_link or no ego row
  std::optional<run::EventCounts> events =
      std::nullopt;  //!< its events by kind, when counted (Options::events)
};

//! Percentage of `r`'s ego rows on no link; negative when it has none.
double offLinkPercent(const RunResult& r);

//! What a batch did: the runs that ended, in list order.
struct Summary {
  std::vector<RunResult> runs;  //!< finished runs only (an interrupted batch lists fewer)
  std::uint64_t listed = 0;     //!< runs in the batch's list (after --shard)
  double seconds = 0.0;         //!< wall time, map load included
  std::string interrupted;      //!< the signal that ended the batch ("SIGTERM"), or empty
};

//! Parses "K/N" with 0 <= K < N.
bool parseShard(const std::string& text, unsigned& index, unsigned& count);

//! The runs sorted byte-wise, duplicates dropped, then every count-th from
//! index: count calls with index 0..count-1 cover the list exactly once. Two
//! spellings of one folder ("trail", "trail/", "./trail", a symbolic link to
//! it: the same device and inode) are one run, under the spelling that sorts
//! first; a run that cannot be stat'ed is only compared by its text.
std::vector<std::string> selectShard(std::vector<std::string> runs, unsigned index, unsigned count);

//! The run list in `text`, read from `name`: one run directory per line, a
//! line feed or CR LF ending each line (one CR before the line end is
//! dropped), empty lines skipped. Throws std::runtime_error ("egomap batch:
//! cannot read NAME: NUL byte in line N") for a line holding a NUL byte.
std::vector<std::string> parseRunList(std::string_view text, const std::string& name);

//! The run list in the file `path` ("-": standard input), as parseRunList.
//! Throws std::runtime_error ("egomap batch: cannot read PATH: REASON") when it
//! cannot be read: missing, a directory, unreadable, a read error.
std::vector<std::string> readRunList(const std::string& path);

//! `text` with each control character (below 0x20 and 0x7F) written as \t,
//! \n, \r or \xHH, so that a message naming a path stays one plain line. The
//! batch prints every run path and every message about a run through it.
std::string printable(std::string_view text);

//! Runs the batch: 0 when every run was annotated or skipped, 1 when one
//! failed, when the map has no links (nothing is touched then) or when the
//! summary file cannot be written. Throws std::invalid_argument with
//! options.run.validate()'s message for options that cannot be run, and
//! std::runtime_error with run::OutputGuard's refusal, before anything is read,
//! for a summary that is a run's ObjState.csv ("input") or EgoMap.csv
//! ("annotated run"), a map table or the run list ("run list").
int runBatch(const Options& options);

//! The one summary line ("egomap batch: ...", no line end).
std::string summaryLine(const Summary& summary);

//! The summary as JSON text (one object per run and the totals).
std::string summaryJson(const Summary& summary);

//! Parses what summaryJson wrote; throws std::runtime_error on anything else.
Summary parseSummary(const std::string& json);

//! Writes `text` to `path` atomically (temporary file, then rename); "-"
//! writes to standard output. Throws std::runtime_error.
void writeFileAtomically(const std::string& path, const std::string& text);

//! Merges the per-shard summaries `inputs` into `output` (runs concatenated
//! and sorted by path, totals recomputed, wall time the longest shard's) and
//! prints its summary line unless quiet. 0 when every run succeeded or was
//! skipped, 1 when one failed. Throws std::runtime_error whose message is the
//! line to print when a summary cannot be read or written.
int mergeSummaries(const std::string& output, const std::vector<std::string>& inputs, bool quiet);

}  // namespace batch
