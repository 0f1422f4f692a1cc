#include "cli.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace cli {

Failure usageError(const std::string& message) { return Failure(EXIT_USAGE, "egomap: " + message); }

MapOptionFlags addMapOptions(CLI::App& app, std::string& map_dir, std::string& map_file,
                             bool& no_compiled, const std::string& dir_help) {
  MapOptionFlags o;
  o.dir = app.add_option("--map-dir", map_dir, dir_help);
  o.file = app.add_option("--map", map_file,
                          "A compiled map (egomap map build) in place of --map-dir's tables");
  o.no_compiled = app.add_flag("--no-compiled", no_compiled,
                               "Read --map-dir's tables even beside a current map.egomap");
  o.file->excludes(o.dir)->excludes(o.no_compiled);
  o.dir->excludes(o.file);
  o.no_compiled->excludes(o.file);
  return o;
}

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

namespace {

// A word that can only be meant as a command: not an option, a path, a file
// name or a number.
bool looksLikeCommand(const std::string& word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The named subcommands of `app` (option groups are unnamed ones).
std::vector<const CLI::App*> commands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The usage error for `word` given where one of `app`'s subcommands is expected;
// `path` is the command it follows ("" or "export ").
Failure unknownCommand(const CLI::App& app, const std::string& path, const std::string& word) {
  std::string nearest, names;
  std::size_t best = 3;  // at most two edits, and fewer than the word's length
  for (const CLI::App* sub : commands(app)) {
    const std::string& name = sub->get_name();
    names.append(names.empty() ? "" : ", ").append(name);
    const std::size_t d = editDistance(word, name);
    if (d < best && d < word.size()) {
      best = d;
      nearest = name;
    }
  }
  const std::string unknown = "unknown command \"" + path + word + "\"";
  if (!nearest.empty()) return usageError(unknown + "; did you mean \"" + path + nearest + "\"?");
  return usageError(unknown + " (commands: " + names + ")");
}

}  // namespace

void parseCommandLine(CLI::App& app, const std::vector<std::string>& args) {
  try {
    parseArgs(app, args);
  } catch (const Failure&) {
    // Follow the commands named first; the word after the last one is where a
    // further command is expected, if that command has subcommands.
    const CLI::App* at = &app;
    std::string path;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* s : commands(*at)) {
        if (s->get_name() == args[i]) sub = s;
      }
      if (sub == nullptr) break;
      at = sub;
      path += args[i] + " ";
    }
    if (!commands(*at).empty() && i < args.size() && looksLikeCommand(args[i])) {
      throw unknownCommand(*at, path, args[i]);
    }
    throw;
  }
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
