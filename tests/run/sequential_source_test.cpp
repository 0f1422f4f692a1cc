// The sequential reader as a row source: batches of CHUNK_ROWS ego rows (the
// groups a failed sequential run has written), the other players' rows
// counted but not kept, and the first fault ending the input with the
// reader's own error.
#include "sequential_source.h"

#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(SequentialSource, BatchesOfChunkRowsUntilTheFault) {
  testing_support::TempDir tmp;
  const std::string path = tmp.file("ObjState.csv");
  // 2 CHUNK_ROWS + 10 ego rows, each after a row of player 2, then a bad row.
  const int ego = 2 * static_cast<int>(run::CHUNK_ROWS) + 10;
  std::string text = "simTime,simFrame,playerId,posX,posY,posH\n";
  for (int i = 0; i < ego; ++i) {
    text += "0.1," + std::to_string(i) + ",2,1,1,0\n";
    text += "0.1," + std::to_string(i) + ",1,1,-5,0\n";
  }
  text += "0.1,x,1,1,-5,0\n0.1,1,1,1,-5,0\n";
  testing_support::writeFile(path, text);

  run::Options options;
  run::ObjStateReader reader(path, std::make_unique<run::CheckedFileSource>(path));
  run::readObjStateHeader(reader);
  run::SequentialSource source(reader, options);
  std::vector<std::size_t> sizes;
  run::RowBatch batch;
  long long end = 1;
  while (source.next(batch, LLONG_MAX)) {
    EXPECT_EQ(batch.start, end);
    EXPECT_EQ(batch.end - batch.start, static_cast<long long>(batch.lines));
    end = batch.end;
    sizes.push_back(batch.rows.size());
    if (!batch.rows.empty()) {
      EXPECT_EQ(batch.rows.front().y, options.read.y_offset - 5);
      EXPECT_EQ(batch.data_rows, 2 * batch.rows.size());
    }
    if (batch.fault) break;
  }
  EXPECT_FALSE(source.next(batch, LLONG_MAX));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{run::CHUNK_ROWS, run::CHUNK_ROWS, 10}));
  ASSERT_TRUE(batch.fault);
  EXPECT_EQ(batch.fault->line, 0u);  // already the file's line
  try {
    std::rethrow_exception(batch.fault->error);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "The integer \"x\" contains an invalid digit in column "
              "\"simFrame\" in file \"" +
                  path + "\" in line \"" + std::to_string(2 * ego + 2) + "\".");
  }
}

}  // namespace
