// Small helpers for the layer tests: run a call while capturing standard
// error, and keep standard output's number format from leaking between tests.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <utility>

namespace layer_test {

//! The call's result and everything it wrote to standard error.
template <class Result>
struct Captured {
  Result value;
  std::string err;
};

template <class F>
auto captureStderr(F&& f) -> Captured<decltype(f())> {
  testing::internal::CaptureStderr();
  auto value = std::forward<F>(f)();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(value), std::move(err)};
}

//! Restores std::cout's flags and precision on scope exit, so a query that
//! leaves fixed notation behind does not change what later tests see.
class CoutFormatGuard {
 public:
  CoutFormatGuard() : flags_(std::cout.flags()), precision_(std::cout.precision()) {}
  ~CoutFormatGuard() {
    std::cout.flags(flags_);
    std::cout.precision(precision_);
  }
  CoutFormatGuard(const CoutFormatGuard&) = delete;
  CoutFormatGuard& operator=(const CoutFormatGuard&) = delete;

 private:
  std::ios::fmtflags flags_;
  std::streamsize precision_;
};

//! Whether std::cout is in fixed notation with 8 decimals.
inline bool coutIsFixed8() {
  return (std::cout.flags() & std::ios::floatfield) == std::ios::fixed &&
         std::cout.precision() == 8;
}

}  // namespace layer_test
