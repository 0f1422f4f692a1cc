// The compiled map: one file holding the eight layers' records, everything the
// queries and matchers derive from them (a packed tree per layer, the link
// graph, the lanes of each link) and the messages the tables gave when read,
// laid out for direct use from a read-only mapping (docs/compiled_map.md).
//
//   std::ofstream out("map.egomap", std::ios::binary);
//   compiled::writeCompiledMap("data/map", out, 8);  // the tables' messages on stderr
//   HdMap map = HdMap::open("map.egomap");          // answers as HdMap::fromDirectory
#pragma once

#include <egomap/layers.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace compiled {

//! The version written and the only one read. It changes with any change of
//! the layout or of what a section means (docs/compiled_map.md).
inline constexpr std::uint32_t FORMAT_VERSION = 1;
//! The compiled map's name in a map directory, used by `--map-dir`.
inline constexpr std::string_view FILE_NAME = "map.egomap";

//! One table the map was compiled from, as it was when read.
struct SourceTable {
  std::string name;           //!< file name, "hd_link.csv"
  bool present = false;       //!< whether it existed (a missing table compiles to an empty layer)
  std::uint64_t size = 0;     //!< bytes
  std::int64_t mtime_ns = 0;  //!< modification time, nanoseconds since the epoch
  std::uint64_t hash = 0;     //!< content hash (64-bit FNV-1a over 8-byte words)
};

//! What a compiled map's header and metadata say.
struct Info {
  std::uint32_t version = 0;                          //!< format version
  std::uint64_t file_size = 0;                        //!< bytes
  std::string map_dir;                                //!< the directory as given to the build
  std::array<SourceTable, layers::COUNT> tables{};    //!< in layer order
  std::array<std::uint64_t, layers::COUNT> counts{};  //!< records per layer, in layer order
};

//! Where a compiled map's records came from: the tables and their messages.
struct Sources {
  std::string map_dir;                                   //!< as given to the build
  std::array<SourceTable, layers::COUNT> tables{};       //!< in layer order
  std::array<std::string, layers::COUNT> messages_zh{};  //!< each table's messages, Chinese
  std::array<std::string, layers::COUNT> messages_en{};  //!< and English
};

//! Writes the compiled map of `map` (the records and all the queries derive from
//! them, on `threads` threads) with `sources` as its metadata. Throws
//! std::runtime_error when writing fails.
void writeCompiledMap(const MapLayers& map, const Sources& sources, std::ostream& out,
                      unsigned threads = 1);

//! Reads the eight tables of `map_dir` on `threads` threads, writing their
//! messages on standard error exactly as readMapLayers does, and writes their
//! compiled map to `out` (the messages kept in both languages).
void writeCompiledMap(const std::string& map_dir, std::ostream& out, unsigned threads = 1);

//! As above, into the existing file at `path` (emptied first), with large
//! writes that bypass the page cache where the file system allows. Throws
//! std::runtime_error "Unable to write file: <shown_as>" when the file cannot
//! be opened or closed, "cannot write the compiled map" when writing fails.
void writeCompiledMapFile(const std::string& map_dir, const std::string& path,
                          const std::string& shown_as, unsigned threads = 1);

//! The header and metadata of the compiled map at `path`, after every check of
//! HdMap::open. Throws std::runtime_error with a one-line message.
Info readInfo(const std::string& path);

//! Whether `path` starts like a compiled map (its magic), whatever else it holds.
bool looksCompiled(const std::string& path);

//! Whether every table recorded in `info` is in `map_dir` with the recorded
//! size and modification time (and the missing ones are still missing).
bool tablesMatch(const Info& info, const std::string& map_dir);

}  // namespace compiled
