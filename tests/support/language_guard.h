// Sets the diagnostics' language for a test's scope, so that a test in English
// leaves the default (zh) to the tests after it.
#pragma once

#include <egomap/messages.h>

namespace testing_support {

class LanguageGuard {
 public:
  explicit LanguageGuard(diag::Language language) { diag::setLanguage(language); }
  ~LanguageGuard() { diag::setLanguage(diag::Language::ZH); }
  LanguageGuard(const LanguageGuard&) = delete;
  LanguageGuard& operator=(const LanguageGuard&) = delete;
};

}  // namespace testing_support
