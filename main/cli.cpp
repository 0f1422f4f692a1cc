#include "cli.h"

#include <exception>

namespace cli {

Failure usageError(const std::string& message) { return Failure(EXIT_USAGE, "egomap: " + message); }

void runReportingFailure(const std::string& command, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    throw Failure(1, "egomap: " + command + ": " + e.what());
  }
}

void parseOrFail(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const CLI::Success&) {
    throw;
  } catch (const CLI::ParseError& e) {
    throw usageError(e.what());
  }
}

void parseArgs(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the words last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  parseOrFail([&] { app.parse(reversed); });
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
