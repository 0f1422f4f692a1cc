// parseRef on arbitrary text, checked against the naive std::stoi reference:
// the same ids, the same "Invalid ref value: " messages, and an out-of-range
// element thrown as std::out_of_range("stoi") in both.
#include <egomap/utils.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"

namespace {
fuzz::CerrCapture* cerr_capture = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cerr_capture = new fuzz::CerrCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<int> got, want;
  std::string got_error = "none", want_error = "none", want_messages;
  try {
    got = parseRef(text);
  } catch (const std::out_of_range& e) {
    got_error = std::string("out_of_range ") + e.what();
  }
  const std::string got_messages = cerr_capture->take();
  try {
    want = fuzz::refParseRef(text, want_messages);
  } catch (const std::out_of_range& e) {
    want_error = std::string("out_of_range ") + e.what();
  }
  if (got_error != want_error)
    fuzz::fail("parseRef error: " + got_error + ", reference " + want_error);
  if (got_error == "none" && got != want) fuzz::fail("parseRef ids differ");
  // Messages written before the throw are the same too.
  if (got_messages != want_messages) {
    fuzz::fail("parseRef messages differ\n--- got\n" + got_messages + "--- reference\n" +
               want_messages);
  }
  return 0;
}
