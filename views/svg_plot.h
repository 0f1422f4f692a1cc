// `egomap plot`: an SVG picture of an annotated run over its map, made to
// show where the run went and where it left the road.
//
// The picture is the map panel (MAP_WIDTH pixels wide, its height following
// the frame's proportions, clamped between half and 1.4 times the width)
// beside a legend panel (LEGEND_WIDTH) of the same height. The frame is the
// trajectory's extent, or the window around a point, with a margin. In it,
// from the bottom up: intersections and crosswalks, links (as wide as their
// lanes), lanes faintly, stop lines, traffic lights, then the trajectory on a
// dark casing, coloured by time along a ramp or by road class (rows on no
// link in red), arrows along it every round number of metres (about twelve
// across the frame) with the time at some of them, start and end marked, and
// a scale bar. The legend gives the run's counts in the frame, the time ramp
// with its first and last time (or the classes), every map symbol, and the
// links with rows in the frame, in order of their first such row, as many as
// fit (the rest counted).
//
// Every number written is finite and small: lines and areas are cut at the
// frame (grown by a small pad), a feature with a coordinate that is not
// finite is left out, as are trajectory rows without a finite position.
// Everything is sized in the picture's own units (viewBox), so it reads alike
// at any size; the same inputs give the same bytes.
#pragma once

#include <optional>
#include <string>

namespace plot {

inline constexpr int MAP_WIDTH = 1000;                     //!< map panel width, picture units
inline constexpr int LEGEND_WIDTH = 300;                   //!< legend panel width, picture units
inline constexpr const char* OFF_LINK_COLOUR = "#d62728";  //!< rows on no link

//! A square window: centre and half side, map units.
struct Window {
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

//! What the trajectory's colour shows.
enum class Colour {
  TIME,   //!< simTime, along a ramp from the first to the last time in the frame
  CLASS,  //!< the row's road class (road_fc), a colour per class in the frame
};

struct Options {
  std::string map_dir;           //!< directory holding the hd_*.csv tables
  std::string map_file;          //!< a compiled map in place of map_dir's tables
  bool no_compiled = false;      //!< read map_dir's tables even beside a current map.egomap
  std::string run;               //!< the EgoMap.csv to draw
  std::string output;            //!< SVG file, replaced only when complete; "-": standard output
  std::optional<Window> around;  //!< frame on this window instead of the trajectory
  Colour colour = Colour::TIME;  //!< what the trajectory's colour shows
};

//! The default output: the run's path with its extension (if any) replaced by
//! ".svg" (runs/EgoMap.csv -> runs/EgoMap.svg); ".svg" appended to a run
//! that already ends in it.
std::string defaultOutput(const std::string& run);

//! Whether a picture can be framed on the window: the frame's extent is
//! finite and large enough for its coordinates to resolve (a window of radius
//! 1 at x = 1e308 is not).
bool drawable(const Window& w);

//! Reads the run and the map's tables and writes the picture. A missing or
//! unusable table is reported on standard error by its reader and drawn empty.
//! Throws std::runtime_error for an unreadable run, a run without a finite
//! position when no window is given, a frame that cannot be drawn (its extent
//! overflows or does not resolve), or an output that cannot be written; the
//! output is then left as it was. Before anything is read, refuses
//! (run::OutputGuard) an output that is the run ("annotated run") or a map table.
void plotRun(const Options& options);

}  // namespace plot
