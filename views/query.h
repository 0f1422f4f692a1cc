// `egomap query`: one map-layer query from the command line, answered as JSON.
#pragma once

#include <egomap/layers.h>
#include <egomap/map_source.h>

#include <array>
#include <optional>
#include <string>

namespace query {

//! The layer names, in the order shown by --help (the layer registry's order).
inline constexpr std::array<const char*, layers::COUNT> LAYERS = [] {
  std::array<const char*, layers::COUNT> names{};
  for (std::size_t i = 0; i < layers::COUNT; ++i) names[i] = layers::NAMES[i].data();  // literals
  return names;
}();

struct Options {
  std::string layer;  //!< one of LAYERS
  std::string table;  //!< the table's path
  //! With a map directory or a compiled map: where the map comes from
  //! (run::chooseCompiled); empty map_dir and map_file for --table.
  run::MapSource map;
  double x = 0.0;                //!< map-frame x
  double y = 0.0;                //!< map-frame y
  double heading = 0.0;          //!< radians from +x towards +y
  std::optional<double> radius;  //!< search radius, map units (radius layers only)
  bool raw = false;              //!< the records as the library returns them, placeholder included
};

//! The layer's table file name in a map directory ("hd_link.csv", ...), or empty.
std::string tableFileName(const std::string& layer);
//! Whether the layer takes a radius (all but link and lane).
bool takesRadius(const std::string& layer);
//! Whether the layer looks ahead of the heading (trafficlight, stopline, arrow).
bool usesHeading(const std::string& layer);

//! Reads the layer's table and runs the query on its records. Returns the JSON
//! array text (no line feed): the qualifying records, or [] when none
//! qualifies; with `raw`, the library's answer as it stands (the layer's
//! placeholder record when none qualifies). nullopt when the table yielded no
//! record (missing, unusable, or without rows); the library's diagnostics are
//! on standard error either way.
std::optional<std::string> run(const Options& options);

}  // namespace query
