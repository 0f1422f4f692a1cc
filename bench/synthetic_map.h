// A large synthetic map for the benchmarks: a jittered street grid in the map
// frame, its lanes as offset polylines, junction features and signs.
#pragma once

#include <egomap/hd_map.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

//! About `links` links (each ~180 m, a vertex every ~25 m), three lanes per
//! link, an intersection, crosswalks, stop lines and arrows at every junction,
//! traffic lights at half of them, and two signs per link.
MapLayers syntheticMap(int links, std::uint64_t seed);

//! `n` query points on or beside the roads (within a lane width of a link),
//! with random headings.
std::vector<Point> roadPoints(const MapLayers& map, std::size_t n, std::uint64_t seed);

//! `n` points of a drive: along the links in table order (neighbours in the
//! grid), a point every metre, heading along the link, as an ego trajectory
//! samples the road.
std::vector<Point> routePoints(const MapLayers& map, std::size_t n);

//! Writes the eight tables into `dir` under their file names; returns the
//! total size in bytes.
std::size_t writeTables(const MapLayers& map, const std::string& dir);

//! A fresh directory under the system temp dir (not removed).
std::string makeTempDir();

//! Size of a file in bytes.
std::size_t fileSize(const std::string& path);

}  // namespace bench
