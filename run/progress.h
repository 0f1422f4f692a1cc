// A progress line on standard error: drawn only when standard error is a
// terminal, so that what scripts read from it stays exactly the diagnostics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace progress {

//! True when standard error is a terminal.
bool enabled();

//! One status line redrawn from `text()` by a thread of its own, first after
//! `delay`, then every 250 ms, while the object lives or until stop(). When
//! standard error is not a terminal nothing is ever drawn.
class Line {
 public:
  explicit Line(std::function<std::string()> text,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  //! Writes `lines` (whole lines, "\n" ended) on standard error in one piece,
  //! taking the status line away first; safe from any thread.
  void print(const std::string& lines);
  //! Stops redrawing and takes the line away; later calls do nothing.
  void stop();

 private:
  void loop(std::chrono::milliseconds delay);
  void clearLocked();

  std::function<std::string()> text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

//! "1:05" for 65.2 s, "1:01:05" past an hour.
std::string formatDuration(double seconds);

}  // namespace progress
