// `egomap query`: one map-layer query from the command line, answered as JSON.
#pragma once

#include <optional>
#include <string>

namespace query {

//! The layer names, in the order shown by --help.
inline constexpr const char* LAYERS[] = {"link", "lane",         "intersection", "crosswalk",
                                         "sign", "trafficlight", "stopline",     "arrow"};

struct Options {
  std::string layer;             //!< one of LAYERS
  std::string table;             //!< the table's path
  double x = 0.0;                //!< map-frame x
  double y = 0.0;                //!< map-frame y
  double heading = 0.0;          //!< radians from +x towards +y
  std::optional<double> radius;  //!< search radius, map units (radius layers only)
};

//! The layer's table file name in a map directory ("hd_link.csv", ...), or empty.
std::string tableFileName(const std::string& layer);
//! Whether the layer takes a radius (all but link and lane).
bool takesRadius(const std::string& layer);

//! Runs the query and returns the JSON array text (no line feed).
std::string run(const Options& options);

}  // namespace query
