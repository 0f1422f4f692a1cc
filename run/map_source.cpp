/*
 * Picks where a map comes from: a compiled file or the tables of a directory. openMap asks
 * chooseCompiled first and reads the tables only when that returns nothing. A compiled file named
 * outright is used without comparing it to the tables, and its errors reach the caller; one found
 * in the directory is optional, so a failure there falls back to the tables.
 */
#include <egomap/compiled_map.h>
#include <egomap/layers.h>
#include <egomap/map_source.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "diagnostics.h"

namespace run {

namespace {

// Says once per process why the directory's compiled map is not used.
void sayOnce(const std::string& text) {
  // Shared by all calls: a later reason, even for another directory, is dropped.
  static std::once_flag once;
  std::call_once(once, [&] { diag::emit("egomap: " + text); });
}

}  // namespace

std::optional<CompiledChoice> chooseCompiled(const MapSource& source, bool quiet) {
  if (!source.map_file.empty()) {
    HdMap map = HdMap::openCompiled(source.map_file);
    // Read before the next line moves the map away.
    std::string dir = map.compiledInfo()->map_dir;
    return CompiledChoice{std::move(map), std::move(dir)};
  }
  if (source.no_compiled) return std::nullopt;
  const std::string file = source.map_dir + "/" + std::string(compiled::FILE_NAME);
  std::error_code ec;
  // With `ec`, a failed lookup counts as no compiled map instead of throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::optional<HdMap> map;
  try {
    map.emplace(HdMap::openCompiled(file));
  } catch (const std::exception& e) {
    if (!quiet) sayOnce(std::string(e.what()) + "; reading the tables");
    return std::nullopt;
  }
  const compiled::Info& info = *map->compiledInfo();
  if (!compiled::tablesMatch(info, source.map_dir)) {
    if (!quiet)
      sayOnce(file +
              ": the tables changed since it was built; reading the tables (egomap map build "
              "updates it)");
    return std::nullopt;
  }
  if (info.map_dir != source.map_dir) {
    // The recorded messages name the tables by the directory the build was
    // given: used only where they name them as this command does.
    std::string text;
    {
      const diag::Capture capture(text);
      for (const std::string_view name : layers::NAMES) map->writeTableMessages(name);
    }
    // A build given "maps/a" but opened as "./maps/a" still serves if it recorded no messages.
    if (!text.empty()) return std::nullopt;
  }
  return CompiledChoice{std::move(*map), source.map_dir};
}

HdMap openMap(const MapSource& source, unsigned threads) {
  if (auto choice = chooseCompiled(source)) {
    // chooseCompiled only captures messages to test them, so they are written here.
    for (const std::string_view name : layers::NAMES) choice->map.writeTableMessages(name);
    return std::move(choice->map);
  }
  return HdMap::fromDirectory(source.map_dir, threads);
}

}  // namespace run
