/*
 * Passes text from held_ through carry_ to the writer, in groups of group_ lines until finish() or
 * fail() empties both. Between calls written_lines_ is a multiple of group_, and carry_ has the
 * fewer than group_ lines released since. Batches must be held in input order, as release() stops
 * at the first unsettled one.
 */
#include "partial_output.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace run {

void PartialOutput::hold(long long start, long long end, std::string text, std::uint64_t lines) {
  held_.push_back(Held{start, end, std::move(text), lines});
}

void PartialOutput::release(long long settled) {
  while (!held_.empty() && held_.front().end <= settled) {
    Held& h = held_.front();
    released_lines_ += h.lines;
    const std::uint64_t keep = released_lines_ % group_;
    if (released_lines_ - keep == written_lines_) {
      carry_ += h.text;
    } else {
      // Split off the last `keep` lines, kept back for the next group.
      std::size_t split = h.text.size();
      // With groups of 10, 7 lines carried and a batch of 8, 15 are released and keep is 5: the
      // carry and 3 lines go out. The search starts at split - 1 to skip the line end closing the
      // line being kept.
      for (std::uint64_t k = 0; k < keep; ++k) {
        const void* lf = ::memrchr(h.text.data(), '\n', split - 1);
        split = lf == nullptr ? 0 : static_cast<const char*>(lf) - h.text.data() + 1;
      }
      writer_.write(carry_);
      writer_.write(std::string_view(h.text).substr(0, split));
      carry_.assign(h.text, split);
      written_lines_ = released_lines_ - keep;
    }
    held_.pop_front();
  }
}

void PartialOutput::finish() {
  writer_.write(carry_);
  for (const Held& h : held_) writer_.write(h.text);
  carry_.clear();
  held_.clear();
}

void PartialOutput::fail(long long at) {
  std::uint64_t before = released_lines_;
  for (const Held& h : held_) {
    if (h.start < at) before += h.lines;
  }
  // Cannot underflow: written_lines_ is the last group boundary at or below released_lines_.
  std::uint64_t need = before - before % group_ - written_lines_;
  const auto put = [&](std::string_view text, std::uint64_t lines) {
    if (need == 0) return;
    if (lines <= need) {
      writer_.write(text);
      need -= lines;
      return;
    }
    const char* p = text.data();
    for (std::uint64_t k = 0; k < need; ++k)
      p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)) + 1;
    writer_.write(text.substr(0, static_cast<std::size_t>(p - text.data())));
    need = 0;
  };
  put(carry_, released_lines_ - written_lines_);
  for (const Held& h : held_) put(h.text, h.lines);
  carry_.clear();
  held_.clear();
}

}  // namespace run
