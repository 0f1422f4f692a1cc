// The sidecar of an output: OUTPUT.egomap.json beside a regular EgoMap.csv,
// recording how that output was made, so that `egomap batch --resume` re-uses
// an output only when a new run would write the same bytes. Example:
//
//   {"egomap": "0.2.0",
//    "input": {"size": 181234, "mtime_ns": 1766300000123456789},
//    "map": {"hash": "9f1c2a7e5b3d4c10", "tables": ["hd_link.csv"]},
//    "run": {"matcher": "route", "match_params": {"sigma": 5, ...},
//            "details": false, "ego_id": 1, "offset": [258109.4239876, 4149969.964821]},
//    "output": {"size": 40211, "mtime_ns": 1766300001000000000, "inode": 1234567}}
//
// "input" and "output" identify the files by size, modification time (and
// the output by inode, so that an output replaced by another run or by hand
// is not taken for this one); "map" holds a 64-bit hash of the bytes of the
// tables the run reads (hd_link.csv, and hd_lane.csv with --details, and the
// context's tables); "run" holds "context" (layers, radius) only with --context;
// "match_params" are recorded for the nearest and route matchers only.
#pragma once

#include <egomap/run.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace run {

//! The sidecar of `output`: output + ".egomap.json".
std::string sidecarPath(const std::string& output);

//! The hex 64-bit hash of the map tables a run on `options` reads (runTables):
//! the bytes of hd_link.csv and, with options.match.details, hd_lane.csv, and
//! those the context reads (a missing table hashes as missing). Empty when a table exists but
//! cannot be read.
std::string mapContentHash(const Options& options);

//! What the sidecar records of the input: `input` stat'ed before the run read
//! it, so that rows added while it ran make the output stale. nullopt for "-"
//! or a path that cannot be stat'ed.
std::optional<struct stat> inputState(const std::string& input);

//! After options.output was committed as the file `written` describes (the
//! finished temporary file, renamed), from the input as `input` described it
//! before the run: writes the output's sidecar atomically, or, when the run
//! cannot be described (no options.map_hash, no input state), removes a
//! sidecar left from an earlier run. Never throws: a sidecar that cannot be
//! written is left out (a later --resume then annotates the run again).
void updateSidecar(const Options& options, const std::optional<struct stat>& input,
                   const struct stat& written);

//! Whether options.output is the file its sidecar describes and the sidecar
//! records exactly what a run on `options` (options.map_hash included) would
//! record for its input, map and options, with this program's version. False
//! for a missing, unreadable or garbled sidecar.
bool sidecarMatches(const Options& options);

}  // namespace run
