/*
 * Runs real child processes for the tests and manages the files they work on. runProgram sends the
 * child's two output streams to temporary files that have already lost their names, waits for the
 * child to end, then reads them back into a ProcessResult; runEgomap and generatedCity both go
 * through it. File contents are read and written in binary mode, so tests can compare them byte
 * for byte.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs this writable copy, which afterwards holds
  // the real name.
  std::string templ = (fs::temp_directory_path() / "egomap-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The filesystem calls report into ec, since an exception leaving a destructor would end the
  // program.
  std::error_code ec;
  // Make read-only subdirectories removable again before deleting.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A directory is visited before it is entered, so the rights added here let the next increment
    // open it.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string slurpFd(int fd) {
  std::string data;
  char buf[65536];
  // The child wrote through a duplicate that shares this file offset, so reading must first go
  // back to the start.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

int tempFd() {
  char templ[] = "/tmp/egomap-out-XXXXXX";
  const int fd = mkstemp(templ);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(templ);
  return fd;
}

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& before_exec) {
  const int out_fd = tempFd();
  const int err_fd = tempFd();
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  // These pointers lead into argv_store, which must stay unchanged until execv.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (before_exec) before_exec();
    execv(program.c_str(), argv.data());
    // Reached when execv fails; _exit skips flushing the stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  // Files, unlike pipes, never fill up and block a child, so waiting before reading cannot
  // deadlock.
  waitpid(pid, &status, 0);
  ProcessResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurpFd(out_fd);
  r.err = slurpFd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

ProcessResult runEgomap(const std::vector<std::string>& args,
                        const std::function<void()>& before_exec) {
  return runProgram(egomapBinary(), args, before_exec);
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // For "/a:/b" colon is 2, then 5 (the size), and start becomes 6, which ends the loop.
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

std::string egomapBinary() { return EGOMAP_BINARY; }

std::string generatedCity(const TempDir& dir, int rows) {
  const ProcessResult gen = runProgram(
      EGOMAP_GEN_BINARY,
      {"--map-dir", dir.path(), "--traj-dir", dir.file("gen"), "--links", "60", "--lanes", "120",
       "--rows", std::to_string(rows), "--ego-rows", std::to_string(rows / 2), "--seed", "5"});
  EXPECT_EQ(gen.exit_code, 0) << gen.err;
  return readFile(dir.file("gen/ObjState.csv"));
}

void writeWithBadLine(const TempDir& dir, const std::string& text, int lines) {
  std::size_t cut = 0;
  // Moves cut just past the next newline: "h\na\nb\n" with 2 lines gives 2, then 4. The text needs
  // at least that many newlines.
  for (int k = 0; k < lines; ++k) cut = text.find('\n', cut) + 1;
  writeFile(dir.file("before.csv"), text.substr(0, cut));
  writeFile(dir.file("ObjState.csv"),
            text.substr(0, cut) + "1.0,2,1,x,0,0,0,0\n" + text.substr(cut));
}

}  // namespace testing_support
