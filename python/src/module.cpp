// The extension module egomap._egomap; the package egomap re-exports it.
#include <egomap/messages.h>

#include <string>

#include "bindings.h"

// The name given here must equal the file name of the built extension, since Python derives the
// init function it looks up from that name.
PYBIND11_MODULE(_egomap, m) {
  namespace ep = egomap_python;
  m.doc() =
      "egomap: HD-map layer queries and trajectory annotation from CSV map tables.\n\n"
      "HdMap(map_dir) loads and indexes a map directory once and answers the layer\n"
      "queries and the vectorised link matching; annotate() runs the command line's\n"
      "annotation of an ObjState.csv.";
  m.attr("__version__") = EGOMAP_VERSION;
  // The record classes are registered before the methods that return them, so that pybind11 can
  // show their Python names in the generated signatures.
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
  ep::bindEvents(m);
  m.def(
      "set_messages",
      [](const std::string& language) {
        const auto chosen = diag::parseLanguage(language);
        // The name is checked before anything is set, so a call that raises ValueError leaves the
        // current language as it was.
        if (!chosen) {
          throw ep::py::value_error("set_messages: want " + std::string(diag::LANGUAGE_CHOICES) +
                                    ", got " + language);
        }
        // The setting belongs to the process, not to an HdMap object, so it also affects maps that
        // are already loaded.
        diag::setLanguage(*chosen);
      },
      ep::py::arg("language"),
      "Sets the language of the diagnostics that reading the map tables and annotating\n"
      "write to standard error, in this process from now on: \"zh\" (the original texts,\n"
      "the default) or \"en\" (English lines that name the table and the line of a bad\n"
      "row), as the command line's --messages. Raises ValueError for another name.");
  // Returns a name that set_messages takes, so a caller can save the language and restore it
  // later.
  m.def(
      "messages", [] { return std::string(diag::languageName(diag::language())); },
      "The language of the diagnostics: \"zh\" or \"en\" (see set_messages).");
}
