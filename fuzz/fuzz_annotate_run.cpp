// The whole annotation run on an arbitrary ObjState.csv against a small fixed
// link table. Every outcome must keep the output promise: after a failure the
// previous EgoMap.csv is untouched, after success it is a complete table, and
// no temporary file is ever left beside it. An input holding a NUL byte must
// fail. (The CSV reader takes a 48 MiB buffer per run; under AddressSanitizer
// that costs page faults, so this target manages a few hundred runs a second.)
#include <dirent.h>
#include <egomap/run.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr const char* OLD_OUTPUT = "previous,EgoMap\n";
constexpr const char* HEADER =
    "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min\n";

fuzz::MemFile* input = nullptr;
fuzz::CerrCapture* cerr_capture = nullptr;
std::string out_dir;
run::Options options;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fuzz::fail("cannot write " + path);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) fuzz::fail("opendir " + dir);
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// A complete output: the header, then lines of 11 fields whose third is the ego id.
void checkComplete(const std::string& text) {
  if (text.compare(0, std::strlen(HEADER), HEADER) != 0) fuzz::fail("output lacks its header");
  std::size_t pos = std::strlen(HEADER);
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) fuzz::fail("output ends inside a line");
    const std::string line = text.substr(pos, end - pos);
    std::size_t commas = 0;
    for (char c : line) commas += c == ',';
    if (commas != 10)
      fuzz::fail("output line with " + std::to_string(commas + 1) + " fields: " + line);
    const std::size_t f2 = line.find(',', line.find(',') + 1);
    if (line.compare(f2, 3, ",1,") != 0) fuzz::fail("output line of a non-ego row: " + line);
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/dev/shm/egomap-fuzz-run-XXXXXX";
  const char* base = mkdtemp(templ);
  if (base == nullptr) {
    char fallback[] = "/tmp/egomap-fuzz-run-XXXXXX";
    base = mkdtemp(fallback);
    if (base == nullptr) fuzz::fail("mkdtemp");
  }
  const std::string dir = base;
  static std::string to_remove;
  to_remove = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(to_remove, ec);
  });
  mkdir((dir + "/map").c_str(), 0755);
  mkdir((dir + "/out").c_str(), 0755);
  writeText(dir + "/map/hd_link.csv", fuzz::RUN_LINK_TABLE);
  out_dir = dir + "/out";
  input = new fuzz::MemFile("ObjState.csv");
  cerr_capture = new fuzz::CerrCapture();
  options.read.input = input->path();
  options.output = out_dir + "/EgoMap.csv";
  options.map_dir = dir + "/map";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input->assign(data, size);
  writeText(options.output, OLD_OUTPUT);
  int status = -1;
  try {
    status = run::annotate(options);
  } catch (const std::exception& e) {
    if (std::strlen(e.what()) == 0) fuzz::fail("an error without a message");
  }
  (void)cerr_capture->take();

  // The output and the sidecar that records how a completed run made it; no
  // temporary file left behind.
  const std::vector<std::string> names = entries(out_dir);
  const bool only_ours = std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return n == "EgoMap.csv" || n == "EgoMap.csv.egomap.json";
  });
  if (!only_ours || std::find(names.begin(), names.end(), "EgoMap.csv") == names.end()) {
    std::string listing;
    for (const auto& n : names) listing += " " + n;
    fuzz::fail("output directory holds:" + listing);
  }
  const std::string output = readText(options.output);
  if (status == 0) {
    // The reader would end a line at a NUL byte and drop the rest unseen.
    if (std::memchr(data, '\0', size) != nullptr)
      fuzz::fail("a run over an input with a NUL byte succeeded");
    checkComplete(output);
  } else if (output != OLD_OUTPUT) {
    fuzz::fail("a failed run changed EgoMap.csv");
  }
  return 0;
}
