// toInt, toReal and toTruncatedInt (fast paths over std::from_chars) against
// std::stoi, std::stod and the truncation rule on arbitrary text: the same
// value bit for bit, or the same exception type and text.
#include <egomap/utils.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"

namespace {

// "value <bits>" or "<exception type> <what>"
template <class F>
std::string outcome(F f) {
  try {
    return "value " + f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range ") + e.what();
  }
}

std::string bits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

void check(const char* name, const std::string& text, const std::string& got,
           const std::string& want) {
  if (got != want)
    fuzz::fail(std::string(name) + "(\"" + text + "\"): " + got + ", reference " + want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check("toInt", text, outcome([&] { return std::to_string(toInt(text)); }),
        outcome([&] { return std::to_string(std::stoi(text)); }));
  check("toReal", text, outcome([&] { return bits(toReal(text)); }),
        outcome([&] { return bits(std::stod(text)); }));
  check("toTruncatedInt", text, outcome([&] { return std::to_string(toTruncatedInt(text)); }),
        outcome([&] { return std::to_string(fuzz::refTruncatedInt(text)); }));
  return 0;
}
