// A watched mapping of a file cut shorter reads its lost pages as zeros and
// says so; a fault in a mapping nobody watches still ends the process.
#include "watched_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// A file of `pages` pages of 'x', mapped for reading.
struct MappedFile {
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t size;
  TempDir tmp;
  std::string path = tmp.file("data");
  const char* data = nullptr;

  explicit MappedFile(std::size_t pages) : size(pages * page) {
    testing_support::writeFile(path, std::string(size, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) data = static_cast<const char*>(p);
  }
  ~MappedFile() {
    if (data != nullptr) ::munmap(const_cast<char*>(data), size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void cut(std::size_t at) const { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(at)), 0); }
  //! The bytes as read now, each touched once, from the last page down.
  std::string read() const {
    std::string bytes(size, '?');
    for (std::size_t i = size; i-- > 0;) bytes[i] = *static_cast<const volatile char*>(data + i);
    return bytes;
  }
};

TEST(WatchedMapping, LostPagesReadAsZeros) {
  struct Case {
    const char* name;
    std::size_t pages_kept;
    std::size_t bytes_kept;  // of the next page
  } cases[] = {{"at a page boundary", 3, 0}, {"inside a page", 3, 100}, {"to nothing", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedFile file(8);
    ASSERT_NE(file.data, nullptr);
    run::WatchedMapping watch;
    watch.watch(file.data, file.size);
    EXPECT_EQ(file.read(), std::string(file.size, 'x'));
    EXPECT_FALSE(watch.lost());
    const std::size_t kept = c.pages_kept * file.page + c.bytes_kept;
    file.cut(kept);
    EXPECT_EQ(file.read(), std::string(kept, 'x') + std::string(file.size - kept, '\0'));
    EXPECT_TRUE(watch.lost());
    watch.unwatch();
    EXPECT_FALSE(watch.lost());
  }
}

TEST(WatchedMapping, FaultOutsideWatchedMappingsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MappedFile watched(2);
  MappedFile other(2);
  ASSERT_NE(other.data, nullptr);
  run::WatchedMapping watch;
  watch.watch(watched.data, watched.size);
  other.cut(0);
  // Killed by SIGBUS (under AddressSanitizer: its report and exit status).
  EXPECT_DEATH(static_cast<void>(other.read()), "");
  EXPECT_FALSE(watch.lost());
}

}  // namespace
