#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace run {

namespace {

// The temporary file that a signal handler must remove; one per process.
char pending_temp[4096] = {0};
volatile std::sig_atomic_t have_pending = 0;

extern "C" void removeTempAndDie(int sig) {
  if (have_pending) unlink(pending_temp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void watchSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

std::runtime_error openError(const std::string& path, int err) {
  return std::runtime_error("Unable to open file: " + path + ": " + std::strerror(err));
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : target_(path) {
  if (path == "-") {
    to_stdout_ = true;
    return;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link itself.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target_ = resolved.string();
  }
  if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw openError(target_, EISDIR);
    write_path_ = target_;  // FIFO, device, ...: write in place
    return;
  }
  const std::filesystem::path target(target_);
  // The directory is chosen, not assigned after the fact: GCC 12 misreads
  // `dir = "."` on a string it has just built as an overlapping copy (-Wrestrict).
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string templ = dir.string() + "/." + target.filename().string() + ".tmp.XXXXXX";
  if (templ.size() >= sizeof pending_temp) throw openError(target_, ENAMETOOLONG);
  watchSignals();
  // Block the signals while the name is registered so a handler never sees a
  // half-copied path.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &old);
  const int fd = mkstemp(templ.data());
  const int err = errno;
  if (fd >= 0) {
    std::memcpy(pending_temp, templ.c_str(), templ.size() + 1);
    have_pending = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) throw openError(target_, err);
  // mkstemp makes the file private: give it the mode of the file it replaces,
  // or the mode a newly created file gets.
  mode_t mode = 0;
  if (stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  ::close(fd);
  write_path_ = templ;
  temporary_ = true;
}

void OutputFile::commit() {
  if (!temporary_) return;
  // The data must be on disk before the name points at it, or a crash right
  // after the rename could leave an empty file where the old output was.
  const int fd = ::open(write_path_.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Unable to write file: " + target_ + ": " + std::strerror(err));
  }
  ::close(fd);
  if (std::rename(write_path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    throw std::runtime_error("Unable to replace file: " + target_ + ": " + std::strerror(err));
  }
  temporary_ = false;
  have_pending = 0;
}

OutputFile::~OutputFile() {
  if (temporary_) {
    unlink(write_path_.c_str());
    have_pending = 0;
  }
}

}  // namespace run
