#include "cli.h"

#include <exception>
#include <iostream>

namespace cli {

int usageError(const std::string& message) {
  std::cerr << "egomap: " << message << std::endl;
  return EXIT_USAGE;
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
