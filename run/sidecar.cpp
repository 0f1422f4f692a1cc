#include "sidecar.h"

#include <egomap/compiled_map.h>
#include <egomap/layers.h>
#include <egomap/map_source.h>
#include <egomap/output_file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "context.h"

namespace run {

namespace {

using Json = nlohmann::ordered_json;

// A 64-bit hash of a byte stream in four lanes of multiply-rotate rounds, fed
// 32 bytes at a time (the scheme of xxHash's 64-bit variant): several GB/s,
// so that hashing a city's tables costs little next to reading them.
class Hash64 {
 public:
  void add(const unsigned char* data, std::size_t size) {
    total_ += size;
    while (size > 0) {
      const std::size_t n = std::min(size, sizeof block_ - used_);
      std::memcpy(block_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == sizeof block_) {
        for (std::size_t i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], word(block_ + 8 * i));
        used_ = 0;
      }
    }
  }
  std::uint64_t finish() const {
    std::uint64_t h =
        rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) h = (h ^ round(0, lane)) * P1 + P4;
    h += total_;
    std::size_t i = 0;
    for (; i + 8 <= used_; i += 8) h = rotl(h ^ round(0, word(block_ + i)), 27) * P1 + P4;
    for (; i < used_; ++i) h = rotl(h ^ (block_[i] * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
  static constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
  static constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
  static constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t round(std::uint64_t acc, std::uint64_t in) {
    return rotl(acc + in * P2, 31) * P1;
  }
  static std::uint64_t word(const unsigned char* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];  // little-endian on every host
    return w;
  }
  std::uint64_t lanes_[4] = {P1 + P2, P2, 0, 0 - P1};
  unsigned char block_[32] = {};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// Adds `path`'s bytes to `hash`, or a mark for a missing file; false when it
// exists but cannot be read.
bool addFile(Hash64& hash, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno != ENOENT) return false;
    const unsigned char missing[] = "\xFFmissing";
    hash.add(missing, sizeof missing);
    return true;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[1 << 20]);
  std::size_t got = 0;
  std::uint64_t size = 0;
  while ((got = std::fread(buf.get(), 1, 1 << 20, f)) > 0) {
    hash.add(buf.get(), got);
    size += got;
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  // The length closes the table, so that bytes cannot move between tables.
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(size >> (8 * i));
  hash.add(len, sizeof len);
  return ok;
}

std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What the sidecar records apart from the output's identity; null when the
// run cannot be described.
Json describe(const Options& options, const std::optional<struct stat>& input) {
  if (options.map_hash.empty() || !input) return nullptr;
  const struct stat& in = *input;
  Json tables = Json::array();
  for (const std::string_view table : runTables(options)) tables.push_back(std::string(table));
  Json params = Json::object();
  if (options.match.matcher != Match::FIRST) {
    for (const MatchParamSpec& p : matchParams())
      params[p.name] = matchParam(options.match.params, p.name);
  }
  Json record{
      {"egomap", EGOMAP_VERSION},
      {"input", {{"size", static_cast<std::int64_t>(in.st_size)}, {"mtime_ns", mtimeNs(in)}}},
      {"map", {{"hash", options.map_hash}, {"tables", tables}}},
      {"run",
       {{"matcher", matcherName(options.match.matcher)},
        {"match_params", params},
        {"details", options.match.details},
        {"ego_id", options.read.ego_id},
        {"offset", {options.read.x_offset, options.read.y_offset}}}}};
  // Recorded only when asked for, so that a run without context keeps its record.
  if (!options.context.layers.empty()) {
    record["run"]["context"] = {{"layers", options.context.layers},
                                {"radius", options.context.radius}};
  }
  return record;
}

Json identity(const struct stat& st) {
  return {{"size", static_cast<std::int64_t>(st.st_size)},
          {"mtime_ns", mtimeNs(st)},
          {"inode", static_cast<std::uint64_t>(st.st_ino)}};
}

}  // namespace

std::string sidecarPath(const std::string& output) { return output + ".egomap.json"; }

std::string mapContentHash(const Options& options) {
  Hash64 hash;
  std::optional<CompiledChoice> compiled;
  try {
    compiled = chooseCompiled(mapSourceOf(options), true);
  } catch (const std::runtime_error&) {
    return "";  // the run reports the unusable file
  }
  if (compiled) {
    // A compiled map stands for its tables by what its build recorded of them
    // (sizes and content hashes): hashing the whole file would cost more than
    // opening it, and its tables may be elsewhere or gone.
    const compiled::Info& info = *compiled->map.compiledInfo();
    const auto add = [&](std::uint64_t v) {
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
      hash.add(bytes, sizeof bytes);
    };
    const unsigned char tag[] =
        "\xFF"
        "compiled";
    hash.add(tag, sizeof tag);
    add(info.version);
    for (const std::string_view table : runTables(options)) {
      for (const compiled::SourceTable& t : info.tables) {
        if (t.name != table) continue;
        hash.add(reinterpret_cast<const unsigned char*>(t.name.data()), t.name.size());
        add(t.present ? 1 : 0);
        add(t.size);
        add(t.hash);
      }
    }
  } else {
    for (const std::string_view table : runTables(options)) {
      if (!addFile(hash, options.map_dir + "/" + std::string(table))) return "";
    }
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return hex;
}

std::optional<struct stat> inputState(const std::string& input) {
  struct stat st {};
  if (input == "-" || ::stat(input.c_str(), &st) != 0) return std::nullopt;
  return st;
}

void updateSidecar(const Options& options, const std::optional<struct stat>& input,
                   const struct stat& written) {
  const std::string path = sidecarPath(options.output);
  try {
    Json record = describe(options, input);
    if (record.is_null()) {
      ::unlink(path.c_str());
      return;
    }
    record["output"] = identity(written);
    OutputFile file(path);
    if (!file.replaces()) return;  // not a regular file: leave it alone
    const auto writer = file.openWriter(path);
    writer->write(record.dump(1) + "\n");
    writer->close();
    file.commit();
  } catch (const std::exception&) {
    ::unlink(path.c_str());  // better none than a stale one
  }
}

bool sidecarMatches(const Options& options) {
  struct stat out {};
  if (options.output == "-" || ::stat(options.output.c_str(), &out) != 0) return false;
  const Json want = describe(options, inputState(options.read.input));
  if (want.is_null()) return false;
  std::ifstream in(sidecarPath(options.output), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const Json got = Json::parse(text.str(), nullptr, false);
  if (!got.is_object() || !got.contains("output") || got["output"] != identity(out)) return false;
  Json rest = got;
  rest.erase("output");
  return rest == want;
}

}  // namespace run
