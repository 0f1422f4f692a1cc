#include "cli.h"

#include <exception>
#include <iostream>

namespace cli {

int usageError(const std::string& message) {
  std::cerr << "egomap: " << message << std::endl;
  return EXIT_USAGE;
}

int runReportingFailure(const std::string& command, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::cerr << "egomap: " << command << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

bool parseNumber(const std::string& text, double& value) {
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace cli
