#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace progress {

namespace {

constexpr std::chrono::milliseconds REDRAW_EVERY(250);

void writeAll(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool enabled() { return isatty(STDERR_FILENO) == 1; }

Line::Line(std::function<std::string()> text, std::chrono::milliseconds delay)
    : text_(std::move(text)) {
  if (enabled()) thread_ = std::thread([this, delay] { loop(delay); });
}

Line::~Line() { stop(); }

void Line::loop(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
  while (!stopping_) {
    // The text is made under the lock so that it never races print(). Appended
    // rather than "\r" + text_(), which GCC 12 at -O3 takes for an overlapping
    // copy (-Wrestrict).
    std::string line = "\r";
    line += text_();
    line += "\033[K";
    writeAll(line);
    drawn_ = true;
    wake_.wait_for(lock, REDRAW_EVERY, [this] { return stopping_; });
  }
}

void Line::clearLocked() {
  if (drawn_) writeAll("\r\033[K");
  drawn_ = false;
}

void Line::print(const std::string& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
  // std::cerr may hold nothing: every diagnostic of the program is flushed.
  writeAll(lines);
}

void Line::stop() {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = !stopping_;
    stopping_ = true;
    clearLocked();
  }
  wake_.notify_all();
  // Only the first caller joins; the thread draws nothing once stopping_ is set.
  if (first && thread_.joinable()) thread_.join();
}

std::string formatDuration(double seconds) {
  const long total = std::isfinite(seconds) && seconds > 0 ? std::lround(seconds) : 0;
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  }
  return buf;
}

}  // namespace progress
