// The extension module egomap._egomap; the package egomap re-exports it.
#include "bindings.h"

PYBIND11_MODULE(_egomap, m) {
  namespace ep = egomap_python;
  m.doc() =
      "egomap: HD-map layer queries and trajectory annotation from CSV map tables.\n\n"
      "HdMap(map_dir) loads and indexes a map directory once and answers the layer\n"
      "queries and the vectorised link matching; annotate() runs the command line's\n"
      "annotation of an ObjState.csv.";
  m.attr("__version__") = EGOMAP_VERSION;
  ep::bindRecords(m);
  ep::MapClass cls(m, "HdMap",
                   "An HD map read from a directory of CSV tables (hd_link.csv, hd_lane.csv,\n"
                   "hd_intersections.csv, hd_crosswalks.csv, hd_sign.csv, hd_trafficlight.csv,\n"
                   "hd_stopline.csv, hd_arrow.csv), indexed once and then only queried.\n\n"
                   "Coordinates are map-frame; a heading is in radians from +x towards +y.\n"
                   "Each layer query returns a list of records, as `egomap query` prints them.");
  ep::bindMap(cls);
  ep::bindMatch(cls);
  ep::bindAnnotate(m);
}
