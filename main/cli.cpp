#include "cli.h"

#include <cstdlib>
#include <exception>
#include <memory>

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

namespace {
// Registers the option on `app` and its subcommands, each writing into `given`.
void addMessagesTo(CLI::App& app, const std::shared_ptr<std::optional<std::string>>& given) {
  app.add_option_function<std::string>(
         "--messages", [given](const std::string& name) { *given = name; },
         "Language of the diagnostics: zh (the original texts, the default) or en (English "
         "lines that name the table and the line of a bad row); default: " +
             std::string(MESSAGES_ENV) + " when set")
      ->type_name("LANG");
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); })) {
    addMessagesTo(*sub, given);
  }
}
}  // namespace

void addMessagesOption(CLI::App& top) {
  auto given = std::make_shared<std::optional<std::string>>();
  addMessagesTo(top, given);
  // The top level's callback runs after every subcommand's options were read.
  top.final_callback(
      [given] { diag::setLanguage(settleMessages(*given, std::getenv(MESSAGES_ENV))); });
}

diag::Language settleMessages(const std::optional<std::string>& given, const char* env) {
  if (given) {
    if (const auto language = diag::parseLanguage(*given)) return *language;
    throw usageError("--messages: want " + std::string(diag::LANGUAGE_CHOICES) + ", got " + *given);
  }
  if (env != nullptr && *env != '\0') {
    if (const auto language = diag::parseLanguage(env)) return *language;
    throw usageError(std::string(MESSAGES_ENV) + ": want " + std::string(diag::LANGUAGE_CHOICES) +
                     ", got " + env);
  }
  return diag::Language::ZH;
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
