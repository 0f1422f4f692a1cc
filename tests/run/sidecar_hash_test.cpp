// The map hash a run's sidecar records: a compiled map stands for its tables
// by what its build recorded of them, so a rebuild from changed tables changes
// the hash and a rebuild from the same tables keeps it.
#include <egomap/compiled_map.h>
#include <egomap/run.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sidecar.h"
#include "support/test_support.h"

namespace {

using testing_support::ONE_LINK_TABLE;
using testing_support::TempDir;
using testing_support::writeFile;

void compile(const std::string& map_dir, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  compiled::writeCompiledMap(map_dir, out);
}

TEST(SidecarHash, CompiledMapStandsForItsTables) {
  TempDir dir;
  writeFile(dir.file("hd_link.csv"), ONE_LINK_TABLE);
  const std::string file = dir.file("map.egomap");
  compile(dir.path(), file);

  run::Options by_file;
  by_file.map_dir = dir.path();
  by_file.map_file = file;
  run::Options by_dir = by_file;
  by_dir.map_file.clear();
  run::Options tables = by_dir;
  tables.no_compiled = true;

  const std::string hash = run::mapContentHash(by_file);
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(run::mapContentHash(by_dir), hash);  // the directory's current compiled map
  EXPECT_NE(run::mapContentHash(tables), hash);  // the tables read themselves

  compile(dir.path(), file);  // the same tables again: a new file, the same map
  EXPECT_EQ(run::mapContentHash(by_file), hash);

  std::string changed = ONE_LINK_TABLE;
  changed.replace(changed.find("60.0"), 4, "50.0");  // same size, other content
  writeFile(dir.file("hd_link.csv"), changed);
  compile(dir.path(), file);
  EXPECT_NE(run::mapContentHash(by_file), hash);

  writeFile(file, "not a compiled map");
  EXPECT_EQ(run::mapContentHash(by_file), "");  // the run reports the file
}

}  // namespace
