// `egomap export geojson`: the map's layers, and optionally an annotated run,
// as one GeoJSON FeatureCollection, written feature by feature.
//
// Coordinates stay in the map frame as the tables hold them (the tables name
// no coordinate reference system); a name given as `crs` is recorded in the
// collection's "crs" member for the tools that read one. Each record becomes a
// feature whose properties are its table's columns (plus "layer"). Its
// geometry follows from the layer and the number of points:
//   - no point, or any coordinate NaN or infinite: null geometry;
//   - one point: Point;
//   - link, lane, stopline: LineString;
//   - intersection, crosswalk, arrow (areas and outlines): Polygon from three
//     points on (a repeated first point not counted), its ring closed (the
//     first point repeated unless the table already ends on it) and turned
//     counter-clockwise; two points: LineString;
//   - sign, trafficlight: MultiPoint.
// The run becomes one LineString per stretch of consecutive rows on one link
// (layer "run"), drawn through the stretch's rows and on to the first row of
// the next stretch so the pieces join; rows with a non-finite position are left
// out of the line, and a stretch left with one position is a Point.
#pragma once

#include <string>
#include <vector>

namespace geojson {

struct Options {
  std::string map_dir;              //!< directory holding the hd_*.csv tables
  std::string map_file;             //!< a compiled map in place of map_dir's tables
  bool no_compiled = false;         //!< read map_dir's tables even beside a current map.egomap
  std::vector<std::string> layers;  //!< layer names (query::LAYERS), in output order
  std::string run;                  //!< EgoMap.csv to add as layer "run"; empty: none
  std::string output = "-";         //!< file, replaced only when complete; "-": standard output
  std::string crs;                  //!< recorded as the "crs" member; empty: none
  unsigned threads = 1;             //!< threads reading each table
};

//! Writes the collection. The run is read before the output is opened, so an
//! unreadable run leaves the output untouched. A missing or unusable table is
//! reported on standard error by its reader and its layer is empty. Throws
//! std::runtime_error for an unreadable run or an output that cannot be written,
//! and, before anything is read, with run::OutputGuard's refusal for an output
//! that is the run ("annotated run") or a map table.
void exportMap(const Options& options);

}  // namespace geojson
