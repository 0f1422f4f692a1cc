#include "table_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace table {

namespace {
constexpr std::size_t BLOCK = 1 << 20;  // bytes read per call
}

LineSource::LineSource(const std::string& path) : in_(path, std::ios::in | std::ios::binary) {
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

std::size_t splitRow(std::string_view line, std::vector<std::string>& fields) {
  std::size_t count = 0;
  auto field = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count];
    f.clear();
    return f;
  };
  std::string* current = &field();
  bool quoted = false;
  std::size_t run = 0;  // start of the pending run of ordinary characters
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      current->append(line.data() + run, i - run);
      run = i + 1;
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      current->append(line.data() + run, i - run);
      run = i + 1;
      ++count;
      current = &field();
    }
  }
  current->append(line.data() + run, line.size() - run);
  return count + 1;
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
