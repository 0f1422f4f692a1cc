// An annotated run read back from its EgoMap.csv, for the views of a run
// (export geojson --run, plot): the ego positions with the link each was
// matched to, and the stretches of consecutive rows on one link.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace annotated {

//! One EgoMap.csv row, the columns the views use.
struct Row {
  double sim_time = 0.0;  //!< simTime
  int sim_frame = 0;      //!< simFrame
  double x = 0.0;         //!< posX, map frame
  double y = 0.0;         //!< posY, map frame
  int link_id = 0;        //!< road_link_id (40000: on no link)
  int fc = 0;             //!< road_fc
  int type = 0;           //!< road_type
  int speed_max = 0;      //!< road_speed_max
  int speed_min = 0;      //!< road_speed_min
};

//! The columns read, located by header name; any others (playerId, posH, the
//! detail columns, ...) are ignored.
inline constexpr const char* COLUMNS[] = {"simTime",   "simFrame",       "posX",
                                          "posY",      "road_link_id",   "road_fc",
                                          "road_type", "road_speed_max", "road_speed_min"};

//! Reads every data row of the EgoMap.csv at `path`, in file order. Numbers
//! take the forms std::strtod reads (so nan and inf too). Throws
//! std::runtime_error naming the file (and line and column) when it cannot be
//! read, lacks one of COLUMNS, or holds a field that is not a number.
std::vector<Row> readRun(const std::string& path);

//! Rows first..last (0-based data rows, inclusive) all on one link.
struct Stretch {
  std::size_t first = 0;
  std::size_t last = 0;
};

//! Splits the rows where road_link_id changes, in order; empty for no rows.
std::vector<Stretch> splitByLink(const std::vector<Row>& rows);

//! One past the last row a stretch's line is drawn through: its own rows and
//! the first row of the next stretch, so that the pieces of the trajectory join.
inline std::size_t drawEnd(const Stretch& s, std::size_t row_count) {
  return s.last + 1 < row_count ? s.last + 2 : s.last + 1;
}

}  // namespace annotated
