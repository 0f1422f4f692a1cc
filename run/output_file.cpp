#include <dirent.h>
#include <egomap/layers.h>
#include <egomap/output_file.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace run {

namespace {

constexpr int WATCHED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The process's pending temporary files. Creating one and registering it
// happen under the mutex, so the signal thread never misses a file; once it has
// run no file is created or committed but its own.
struct Registry {
  std::mutex mutex;
  std::condition_variable never;       // where other threads wait once a signal came
  std::multiset<std::string> pending;  // a name may come back once its file is renamed
  bool interrupted = false;
  std::thread::id signal_thread;
  std::function<void(int)> hook;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the signal thread may outlive main
  return *r;
}

// Once a signal came, only the signal thread goes on: any other thread that is
// about to create or commit a temporary file waits here until the process ends.
void holdIfInterrupted(Registry& r, std::unique_lock<std::mutex>& lock) {
  if (r.interrupted && std::this_thread::get_id() != r.signal_thread) {
    r.never.wait(lock, [] { return false; });
  }
}

// Under the lock.
void forget(Registry& r, const std::string& path) {
  const auto it = r.pending.find(path);
  if (it != r.pending.end()) r.pending.erase(it);
}

void signalLoop(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  Registry& r = registry();
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.interrupted = true;
    r.signal_thread = std::this_thread::get_id();
    for (const std::string& path : r.pending) unlink(path.c_str());
    r.pending.clear();
    hook = r.hook;
  }
  if (hook) hook(sig);
  // End by the signal itself, as the default action would have.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_kill(pthread_self(), sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached
}

std::runtime_error openError(const std::string& path, int err) {
  return std::runtime_error("Unable to open file: " + path + ": " + std::strerror(err));
}

// "-" is the file on standard input or output (`fd`).
bool statOf(const std::string& path, int fd, struct stat& st) {
  return path == "-" ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
}

constexpr const char* TEMP_TAG = ".tmp.";
constexpr std::size_t RANDOM_CHARS = 6;  // what mkstemp puts for XXXXXX

// The writing process of a temporary file of `name` (".NAME.tmp.PID.XXXXXX"),
// or 0 when `entry` is not one.
pid_t temporaryOwner(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + TEMP_TAG;
  if (entry.size() <= prefix.size() + 1 + RANDOM_CHARS ||
      entry.compare(0, prefix.size(), prefix) != 0) {
    return 0;
  }
  const std::size_t dot = entry.size() - RANDOM_CHARS - 1;
  if (entry[dot] != '.') return 0;
  for (std::size_t i = dot + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  long long pid = 0;
  const std::size_t digits = dot - prefix.size();
  if (digits > 9) return 0;
  for (std::size_t i = prefix.size(); i < dot; ++i) {
    if (entry[i] < '0' || entry[i] > '9') return 0;
    pid = pid * 10 + (entry[i] - '0');
  }
  return static_cast<pid_t>(pid);
}

class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() { setp(buffer_, buffer_ + SIZE); }
  int error() const { return error_; }

 protected:
  int overflow(int c) override {
    if (!drain()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failed()) return 0;
    if (n > epptr() - pptr()) {
      if (!drain()) return 0;
      if (n >= SIZE) return writeAll(s, static_cast<std::size_t>(n)) ? n : 0;
    }
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::streamsize SIZE = 1 << 16;

  bool failed() const {
    if (error_ != 0) errno = error_;
    return error_ != 0;
  }
  bool writeAll(const char* s, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(STDOUT_FILENO, s, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      s += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Writes what is buffered; the buffer is empty afterwards either way.
  bool drain() {
    if (failed()) return false;
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + SIZE);
    return writeAll(buffer_, n);
  }

  char buffer_[SIZE];
  int error_ = 0;
};

StandardOutputBuffer& standardOutputBuffer() {
  // Never destroyed: std::cout, which main gives this buffer, is flushed once
  // more after main returns.
  static auto* buffer = new StandardOutputBuffer;
  return *buffer;
}

}  // namespace

std::ostream& standardOutput() {
  static auto* out = new std::ostream(&standardOutputBuffer());
  return *out;
}

int standardOutputError() { return standardOutputBuffer().error(); }

OutputGuard& OutputGuard::keep(const std::string& role, const std::string& path) {
  if (!path.empty()) kept_.push_back(Kept{role, path});
  return *this;
}

OutputGuard& OutputGuard::keepWritten(const std::string& role, const std::string& path) {
  if (!path.empty()) kept_.push_back(Kept{role, path, true});
  return *this;
}

OutputGuard& OutputGuard::keepMapTables(const std::string& map_dir) {
  layers::forEachLayer([&](auto layer) {
    keep("map table", layers::tablePath<typename decltype(layer)::Record>(map_dir));
  });
  return *this;
}

void OutputGuard::check(const std::string& output) const {
  struct stat out {};
  const bool exists = statOf(output, STDOUT_FILENO, out);
  if (exists && !S_ISREG(out.st_mode)) return;  // a device or FIFO is written in place
  // The resolved path, for files that do not exist yet.
  const auto resolved = [](const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path() : p;
  };
  for (const Kept& k : kept_) {
    struct stat st {};
    const bool kept_exists = statOf(k.path, STDIN_FILENO, st);
    bool same = exists && kept_exists && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
    if (!same && k.written && (!exists || !kept_exists) && output != "-" && k.path != "-") {
      const std::filesystem::path a = resolved(output);
      same = !a.empty() && a == resolved(k.path);
    }
    if (!same) continue;
    std::string message = "Refusing to write ";
    message += output == "-" ? std::string("standard output") : "\"" + output + "\"";
    message += ": it is the same file as ";
    message +=
        k.path == "-" ? std::string("standard input") : "the " + k.role + " \"" + k.path + "\"";
    message += '.';
    throw std::runtime_error(message);
  }
}

void removeStaleTemporaries(const std::string& output) {
  if (output == "-") return;
  const std::filesystem::path target(output);
  const std::string name = target.filename().string();
  if (name.empty()) return;
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    const pid_t owner = temporaryOwner(entry, name);
    if (owner <= 0) continue;
    struct stat st {};
    // Never through a link: only a regular file of that name itself.
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool old = now - st.st_mtim.tv_sec > STALE_TEMPORARY_SECONDS;
    const bool dead = owner != self && ::kill(owner, 0) != 0 && errno == ESRCH;
    if (old || dead) ::unlinkat(dir_fd, entry.c_str(), 0);
  }
  ::closedir(d);  // closes dir_fd
}

void watchSignals() {
  static bool started = false;
  if (started) return;
  started = true;
  // A write past the file-size limit (ulimit -f) fails with EFBIG instead of
  // killing the process, so its temporary files are removed and it says why.
  std::signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : WATCHED_SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(signalLoop, set).detach();
}

void holdIfInterrupted() {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  holdIfInterrupted(r, lock);
}

void setInterruptHook(std::function<void(int)> hook) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.hook = std::move(hook);
}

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
  removeStaleTemporaries(target_);
  std::string templ = dir.string() + "/." + target.filename().string() + TEMP_TAG +
                      std::to_string(::getpid()) + ".XXXXXX";
  int fd = -1;
  int err = 0;
  {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    holdIfInterrupted(r, lock);
    fd = mkstemp(templ.data());
    err = errno;
    if (fd >= 0) r.pending.insert(templ);
  }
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

std::unique_ptr<io::LineWriter> OutputFile::openWriter(const std::string& display_name) const {
  if (to_stdout_) return std::make_unique<io::LineWriter>(standardOutput(), "standard output");
  if (temporary_) {
    return std::make_unique<io::LineWriter>(write_path_, display_name,
                                            std::ios::in | std::ios::out);
  }
  return std::make_unique<io::LineWriter>(write_path_, display_name);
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
  // The rename itself runs outside the lock (it may take milliseconds, and the
  // runs of a batch commit concurrently). Should a signal remove the file
  // first, the rename fails and the caller waits in holdIfInterrupted(); should
  // the rename come first, the removal finds nothing.
  Registry& r = registry();
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    holdIfInterrupted(r, lock);
  }
  if (std::rename(write_path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    throw std::runtime_error("Unable to replace file: " + target_ + ": " + std::strerror(err));
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  forget(r, write_path_);
  temporary_ = false;
}

OutputFile::~OutputFile() {
  if (!temporary_) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  unlink(write_path_.c_str());
  forget(r, write_path_);
}

}  // namespace run
