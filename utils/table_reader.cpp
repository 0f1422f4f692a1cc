#include "table_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace table {

namespace {
constexpr std::size_t BLOCK = 1 << 20;  // bytes read per call

// Opens `path` for reading into `in`; returns the errno of a failed open (0 when open).
int openTable(std::ifstream& in, const std::string& path) {
  errno = 0;
  in.open(path, std::ios::in | std::ios::binary);
  return in.is_open() ? 0 : errno;
}
}  // namespace

LineSource::LineSource(const std::string& path) {
  open_error_ = openTable(in_, path);
  open_ = in_.is_open();
  if (open_) buf_.resize(BLOCK);
}

// Moves the unread tail to the front and reads another block behind it.
bool LineSource::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < BLOCK / 2) buf_.resize(buf_.size() * 2);
  in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  if (!in_) eof_ = true;  // end of file, or a read error: stop either way
  return got > 0;
}

bool LineSource::next(std::string_view& line) {
  if (!open_) return false;
  std::size_t scanned = begin_;
  for (;;) {
    const char* start = buf_.data() + scanned;
    const void* nl = std::memchr(start, '\n', end_ - scanned);
    if (nl != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      line = std::string_view(buf_.data() + begin_, at - begin_);
      begin_ = at + 1;
      break;
    }
    scanned = end_ - begin_;  // offset after the move that fill() makes
    const bool more = fill();
    if (!more) {
      if (begin_ == end_) return false;
      line = std::string_view(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      break;
    }
  }
  if (first_) {
    first_ = false;
    if (line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) line.remove_prefix(3);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

LineBlocks::LineBlocks(const std::string& path, std::size_t block_bytes)
    : block_(std::max<std::size_t>(block_bytes, 1)) {
  open_error_ = openTable(in_, path);
  open_ = in_.is_open();
}

// Moves the unread tail to the front and reads behind it, growing the buffer
// when the tail fills half of it (a line longer than a block). The buffer
// starts small and doubles, so a small table costs no full block.
bool LineBlocks::fill() {
  if (eof_) return false;
  std::vector<char>& buf = *buf_;
  if (begin_ > 0) {
    std::memmove(buf.data(), buf.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t start = std::clamp<std::size_t>(block_, 16, 1 << 16);
  if (buf.size() < start) buf.resize(start);
  if (buf.size() - end_ < buf.size() / 2) buf.resize(buf.size() * 2);  // never full
  in_.read(buf.data() + end_, static_cast<std::streamsize>(buf.size() - end_));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  if (!in_) eof_ = true;  // end of file, or a read error: stop either way, as LineSource does
  return got > 0;
}

bool LineBlocks::header(std::string_view& line) {
  if (!open_) return false;
  std::size_t scanned = 0;  // bytes after begin_ known to hold no line feed
  for (;;) {
    const char* start = buf_->data() + begin_;
    const std::size_t unseen = end_ - begin_ - scanned;
    const void* nl = unseen > 0 ? std::memchr(start + scanned, '\n', unseen) : nullptr;
    if (nl != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      line = std::string_view(start, len);
      begin_ += len + 1;
      break;
    }
    scanned = end_ - begin_;
    if (!fill()) {
      if (begin_ == end_) return false;
      line = std::string_view(buf_->data() + begin_, end_ - begin_);
      begin_ = end_;
      break;
    }
  }
  if (line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool LineBlocks::next(std::string_view& block) {
  if (!open_) return false;
  // Continue in the other buffer with the unread tail (part of a line), so
  // that the block handed out last stays as it is.
  std::vector<char>& from = *buf_;
  buf_ = buf_ == &bufs_[0] ? &bufs_[1] : &bufs_[0];
  std::vector<char>& to = *buf_;
  const std::size_t tail = end_ - begin_;
  if (to.size() < tail) to.resize(tail);
  if (tail > 0) std::memcpy(to.data(), from.data() + begin_, tail);
  begin_ = 0;
  end_ = tail;
  while (!eof_ && end_ < block_) {
    if (!fill()) break;
  }
  for (;;) {
    // The block ends after the last line feed read so far; at the end of the
    // file it takes everything left, a last line without line feed included.
    std::size_t cut = end_;
    while (cut > 0 && to[cut - 1] != '\n') --cut;
    if (eof_) cut = end_;
    if (cut > 0) {
      block = std::string_view(to.data(), cut);
      begin_ = cut;
      return true;
    }
    if (eof_) return false;
    fill();  // no line end yet: one line longer than what is read
  }
}

std::vector<std::string_view> cutAtLineEnds(std::string_view block, std::size_t bytes) {
  std::vector<std::string_view> ranges;
  bytes = std::max<std::size_t>(bytes, 1);
  while (!block.empty()) {
    std::size_t cut = block.size();
    if (bytes < block.size()) {
      const std::size_t nl = block.find('\n', bytes - 1);
      if (nl != std::string_view::npos) cut = nl + 1;
    }
    ranges.push_back(block.substr(0, cut));
    block.remove_prefix(cut);
  }
  return ranges;
}

std::size_t countLines(std::string_view range) {
  std::size_t lines = 0;
  const char* at = range.data();
  const char* const end = at + range.size();
  while (at < end) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    ++lines;
    if (nl == nullptr) break;
    at = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

std::vector<std::string> headerNames(std::string_view line) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) comma = line.size();
    std::string name;
    for (std::size_t i = pos; i < comma; ++i) {
      if (line[i] != '"' && line[i] != ' ') name.push_back(line[i]);
    }
    names.push_back(std::move(name));
    pos = comma + 1;
  }
  return names;
}

std::size_t splitRow(std::string_view line, std::vector<std::string_view>& fields,
                     std::string& scratch) {
  // Unquoted text is never longer than the line: reserving it up front keeps
  // views into `scratch` valid while it grows.
  scratch.clear();
  scratch.reserve(line.size());
  const char* const data = line.data();
  const std::size_t n = line.size();
  std::size_t count = 0;
  auto push = [&](std::string_view field) {
    if (count == fields.size()) {
      fields.push_back(field);
    } else {
      fields[count] = field;
    }
    ++count;
  };
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < n && data[i] != ',' && data[i] != '"') ++i;
    if (i < n && data[i] == '"') {
      // Quoted: "content" alone is a view of its content; anything else is
      // copied into scratch without its quotes.
      const char* close = static_cast<const char*>(std::memchr(data + i + 1, '"', n - i - 1));
      const std::size_t after = close == nullptr ? n : static_cast<std::size_t>(close - data) + 1;
      if (i == start && close != nullptr && (after == n || data[after] == ',')) {
        push(std::string_view(data + start + 1, after - start - 2));
        i = after;
      } else {
        const std::size_t out = scratch.size();
        scratch.append(data + start, i - start);
        bool quoted = false;
        for (; i < n; ++i) {
          const char c = data[i];
          if (c == '"') {
            quoted = !quoted;
          } else if (c == ',' && !quoted) {
            break;
          } else {
            scratch.push_back(c);
          }
        }
        push(std::string_view(scratch.data() + out, scratch.size() - out));
      }
    } else {
      push(std::string_view(data + start, i - start));
    }
    if (i >= n) break;
    ++i;  // the comma
  }
  return count;
}

std::vector<int> columnPositions(const std::vector<std::string>& header,
                                 const std::vector<std::string_view>& wanted) {
  std::unordered_map<std::string_view, int> index;
  for (std::size_t i = 0; i < header.size(); ++i) index[header[i]] = static_cast<int>(i);
  std::vector<int> pos;
  pos.reserve(wanted.size());
  for (auto name : wanted) {
    const auto it = index.find(name);
    pos.push_back(it == index.end() ? -1 : it->second);
  }
  return pos;
}

}  // namespace table
