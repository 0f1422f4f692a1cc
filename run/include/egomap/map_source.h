// Where a command's map comes from, decided in one place for every front-end
// (run, batch, query, export, plot, Python): the tables of a directory
// (--map-dir DIR), the directory's compiled map DIR/map.egomap while its tables
// are unchanged, or a compiled map file (--map FILE).
#pragma once

#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/utils.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

//! The map options of a command.
struct MapSource {
  std::string map_dir;       //!< --map-dir: the tables' directory
  std::string map_file;      //!< --map: a compiled map file; empty for none
  bool no_compiled = false;  //!< --no-compiled: read the tables even beside a compiled map
};

//! The compiled map that `source` names, opened (HdMap::openCompiled, nothing written).
struct CompiledChoice {
  HdMap map;
  std::string map_dir;  //!< the directory its messages name (as given, or as recorded by the build)
};

//! With map_file: that file (an unsound one throws std::runtime_error
//! "<file>: <what is wrong>"). With map_dir (and not no_compiled): DIR/map.egomap
//! when it is a sound compiled map whose recorded tables still have their sizes
//! and modification times (and whose recorded messages name DIR as given);
//! a stale or unsound one is said once per process on standard error and the
//! tables are read (`quiet`: not said). Nothing when there is no compiled map.
std::optional<CompiledChoice> chooseCompiled(const MapSource& source, bool quiet = false);

//! Reads layers of the map of `source` one at a time, as their table readers
//! give them (the records and the messages): from the compiled map when
//! chooseCompiled chooses one (decided once, at construction), else from the tables.
class MapReader {
 public:
  explicit MapReader(const MapSource& source, unsigned threads = 1)
      : dir_(source.map_dir), threads_(threads) {
    if (auto choice = chooseCompiled(source)) {
      compiled_ = std::make_shared<const CompiledChoice>(std::move(*choice));
    }
  }

  template <class Record>
  std::vector<Record> read() const {
    using L = layers::Layer<Record>;
    if (compiled_) {
      compiled_->map.writeTableMessages(L::NAME);
      return compiled_->map.layers().*L::MEMBER;
    }
    return readMapTable<Record>(layers::tablePath<Record>(dir_), TableReadOptions{threads_, 0});
  }

 private:
  std::string dir_;
  unsigned threads_;
  std::shared_ptr<const CompiledChoice> compiled_;
};

//! The map of `source` with every layer, as HdMap::fromDirectory reads it (the
//! tables' messages on standard error alike), or opened from the compiled map.
HdMap openMap(const MapSource& source, unsigned threads = 1);

}  // namespace run
