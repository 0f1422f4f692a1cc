// The route matcher over a run's batches: each batch's standing flags and
// candidates are prepared in the pipeline's parallel stage, then the batches
// are fed in input order to one RouteMatcher. In parallel, its blocks are
// decoded on the task arena as their windows close, and the lines of the rows
// decided (their own columns formatted from the positions the matcher keeps)
// are assembled there too, chunk by chunk, then written in order. The rows held
// are those of the blocks in flight (a few at most), so memory
// does not follow the run's length; the lines are those of formatRows on the
// whole run matched at once.
//
// An output written in place (a FIFO, standard output) must hold, when the run
// fails, what the sequential run leaves: the whole groups of CHUNK_ROWS lines
// of the rows before the failing one, matched as if the run ended there. So a
// batch is fed only once no fault found later can come before it (its end is
// settled), lines go out in whole groups, and on failure the batches before
// the fault are fed and the run decided as if it ended with them.
#pragma once

#include <egomap/csv_writer.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <egomap/run.h>
#include <tbb/task_group.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "route_ahead.h"

namespace run {

//! A batch's rows prepared for the route matcher.
struct RouteBatch {
  //! The rows' positions, their standing flags and candidates (shared with
  //! the matcher's blocks once fed).
  std::shared_ptr<RoutePiece> piece;
  std::vector<int> frames;  //!< per row, its simFrame (the rest of its own columns are its point's)
  std::string nearby;       //!< each row's context of the point-like layers
  std::vector<std::uint32_t> nearby_end;  //!< per row, the end of its part of `nearby`
};

class RouteRows {
 public:
  //! Writes to `writer`; `parallel`: lines are formatted on the caller's task
  //! arena; `in_place`: the output keeps what is written before a failure.
  RouteRows(const HdMap& map, const Options& options, io::LineWriter& writer, bool parallel,
            bool in_place);
  ~RouteRows();
  RouteRows(const RouteRows&) = delete;
  RouteRows& operator=(const RouteRows&) = delete;

  //! Prepares `rows` (any thread, any order of batches).
  static void prepare(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
                      RouteBatch& out);
  //! Takes the next batch in input order, its lines at input positions
  //! [start, end), prepared by prepare() (moved from).
  void add(long long start, long long end, RouteBatch& prepared);
  //! No fault found later can come before `settled`: the batches ending there
  //! are matched (an output replaced on failure matches every batch at once).
  void release(long long settled);
  //! The input ended without a fault: matches and writes every row. Returns the
  //! run's rows on the link placeholder.
  std::uint64_t finish();
  //! The run fails at `at`: in place, writes the whole groups of the lines of
  //! the rows of batches starting before `at`, matched as if the run ended
  //! with them; a replaced output is discarded, so nothing.
  void fail(long long at);

 private:
  struct Held {
    long long start;
    long long end;
    RouteBatch route;
  };

  void feed(Held& held);
  // Hands the blocks whose window is in to the task arena (parallel), and
  // writes the first ones while too many are held.
  void decodeBlocks();
  // The rows end: every block is decoded and its rows written.
  void decideAll();
  void writeDecided();
  // The run's rows end: the rows held for their route distances are written.
  void endRows();
  void flush(bool whole_groups);

  const HdMap& map_;
  const Options& options_;
  io::LineWriter& writer_;
  bool parallel_;
  bool in_place_;
  RouteMatcher matcher_;
  // The link's columns of a line (",road_link_id,...,road_speed_min"),
  // formatted once per link used, and whether its id is the placeholder's.
  struct LinkText {
    std::string columns;
    bool off_link = false;
  };
  // Its link_texts_ entry, made at its first use (any thread).
  const LinkText& linkText(std::uint32_t link) const;
  // Consecutive rows of a fed batch: [k, k + count).
  struct Run {
    const RouteBatch* batch;
    std::size_t k;
    std::size_t count;
  };
  // A row decided: its batch (in fed_), its place there, its link, the
  // link's confidence and its text.
  struct Row {
    const RouteBatch* batch;
    std::uint32_t k;
    std::uint32_t link;
    double confidence;
    const LinkText* text;
  };
  // Rows decided together, their lines assembled on the task arena (or by
  // the writer, when it needs them first). The writer only places them
  // (decided, runs, size); the rest is assemble()'s.
  struct Chunk {
    std::vector<RouteMatcher::Decided> decided;
    std::vector<Run> runs;
    std::size_t size = 0;
    std::vector<Row> rows;
    std::uint64_t off_link = 0;
    std::vector<std::string> text;        // per slice of rows, their lines
    std::vector<std::uint32_t> line_end;  // for the route distances: per row, its line's end
    std::atomic<int> state{0};            // 0 waiting, 1 being assembled, 2 assembled
    std::exception_ptr error;
  };
  // Assembles `chunk`'s lines unless a thread already does or did; throws nothing.
  void assemble(Chunk& chunk) const;
  // Writes the assembled chunks in order (waits for each when `all`).
  void writeChunks(bool all);

  std::deque<Held> unfed_;                     // batches waiting for their end to be settled
  std::deque<RouteBatch> fed_;                 // rows given to the matcher, not written yet
  std::size_t front_written_ = 0;              // of fed_.front()
  std::size_t next_batch_ = 0;                 // the next row not in a chunk: fed_[next_batch_]'s
  std::size_t next_row_ = 0;                   // row next_row_
  std::deque<std::shared_ptr<Chunk>> chunks_;  // not written yet (shared with their tasks)
  RowContext context_;                         // the context columns
  RouteAhead ahead_;                           // rows held for their route distances
  // Per link, then the placeholder: its text once made (owned here).
  std::size_t link_count_;
  std::unique_ptr<std::atomic<const LinkText*>[]> link_texts_;
  std::string text_;         // lines not written yet
  std::uint64_t lines_ = 0;  // in text_
  std::uint64_t off_link_ = 0;
  std::size_t max_blocks_ = 0;  // decoded in parallel, at most this many held (and chunks)
  tbb::task_group decoding_;    // blocks and chunks in work (waited for on destruction)
};

}  // namespace run
