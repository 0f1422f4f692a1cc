// The route matcher decides the whole run at once: the run's ego rows are
// gathered batch by batch, in input order, and matched and written at the end.
#pragma once

#include <egomap/csv_writer.h>
#include <egomap/hd_map.h>
#include <egomap/run.h>

#include <cstdint>
#include <vector>

namespace run {

class RouteRows {
 public:
  //! Appends the next batch's ego rows (input order).
  void add(const std::vector<EgoRow>& rows) { rows_.insert(rows_.end(), rows.begin(), rows.end()); }
  const std::vector<EgoRow>& rows() const { return rows_; }
  //! Matches the rows gathered as one run against `map` and writes their lines
  //! to `writer`, formatted in chunks of CHUNK_ROWS rows (in parallel on the
  //! caller's task arena when `parallel`). Returns the rows on the link
  //! placeholder.
  std::uint64_t write(const HdMap& map, const Options& options, io::LineWriter& writer,
                      bool parallel) const;

 private:
  std::vector<EgoRow> rows_;
};

}  // namespace run
