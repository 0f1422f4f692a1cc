// What the subcommands of the program share: how a subcommand plugs into the
// command line, how it fails, and how a command line is parsed.
#pragma once

#include <egomap/messages.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace cli {

constexpr int EXIT_USAGE = 2;

//! How a subcommand ends when it does not succeed: the exit status and the one
//! line it prints on standard error. The subcommands throw it; main alone prints
//! it (`message` and a line end) and returns `status`.
class Failure : public std::exception {
 public:
  Failure(int status, std::string message) : status_(status), message_(std::move(message)) {}
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  std::string message_;
};

//! The usage error "egomap: MESSAGE", status EXIT_USAGE.
Failure usageError(const std::string& message);

//! A subcommand registered on the command line: its CLI11 app (nullptr for the
//! default run, whose options sit on the top level) and what runs it once the
//! command line has been parsed. `run` returns the exit status or throws Failure.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

//! A subcommand's Command: its arguments registered on `app` (`add(app, args)`,
//! returning the subcommand's app, or nothing for the top level), run by
//! `execute(settle(args))` once the command line has been parsed.
template <class Args, class Add, class Settle, class Execute>
Command makeCommand(CLI::App& app, Add add, Settle settle, Execute execute) {
  auto args = std::make_shared<Args>();
  CLI::App* sub = nullptr;
  if constexpr (std::is_same_v<decltype(add(app, *args)), void>) {
    add(app, *args);
  } else {
    sub = add(app, *args);
  }
  return Command{sub, [args, settle, execute]() { return execute(settle(*args)); }};
}

//! The map options of a command that reads a map, with the same words on every
//! command: --map-dir DIR (described by `dir_help`), --map FILE (a compiled map,
//! not with --map-dir or --no-compiled) and --no-compiled, writing into the
//! given fields. The options are returned for the command's own settings
//! (defaults shown, type names, what they need).
struct MapOptionFlags {
  CLI::Option* dir = nullptr;
  CLI::Option* file = nullptr;
  CLI::Option* no_compiled = nullptr;
};
MapOptionFlags addMapOptions(CLI::App& app, std::string& map_dir, std::string& map_file,
                             bool& no_compiled, const std::string& dir_help);

//! Runs `body`; when it throws std::exception, throws Failure(1, "egomap:
//! COMMAND: what()").
void runReportingFailure(const std::string& command, const std::function<void()>& body);

//! Runs `parse` (a CLI11 parse of `app`): help and version requests pass
//! through (CLI::Success), any other parse error becomes usageError(what()).
void parseOrFail(const std::function<void()>& parse);

//! Parses `args` (the words after the program's name) on `app`, as parseOrFail.
void parseArgs(CLI::App& app, const std::vector<std::string>& args);

//! A subcommand's settle step in process, as the command line runs it: registers
//! the subcommand's arguments (`add(app, args)`) on a fresh app, parses the
//! words `args` after `command` (nullptr for the top level) and settles them
//! (`settle(args)`), which returns the options or throws Failure.
template <class Args, class Add, class Settle>
auto settleWords(const char* command, const std::vector<std::string>& words, Add add,
                 Settle settle) {
  CLI::App app;
  Args args;
  add(app, args);
  std::vector<std::string> all;
  if (command != nullptr) all.emplace_back(command);
  all.insert(all.end(), words.begin(), words.end());
  parseArgs(app, all);
  return settle(args);
}

//! The environment variable that chooses the diagnostics' language when
//! --messages is not given.
inline constexpr const char* MESSAGES_ENV = "EGOMAP_MESSAGES";

//! Registers --messages LANG on `top` and on every subcommand below it; call it
//! once, after the subcommands are added. Once the command line is parsed, the
//! language that settleMessages gives (from the option or MESSAGES_ENV) is set
//! for every diagnostic (diag::setLanguage).
void addMessagesOption(CLI::App& top);

//! The diagnostics' language: the one `given` names (the last --messages), else
//! the one `env` names (MESSAGES_ENV's value; unset or empty: none), else zh.
//! Any other name is the usage error that names the valid ones.
diag::Language settleMessages(const std::optional<std::string>& given, const char* env);

//! Parses the program's command line `args` (the words after its name) on
//! `app`, as parseArgs, and names a mistyped command: when the parse fails and
//! the word where a command is expected (the first word, or the one after a
//! command that has subcommands, as `export`) looks like a command name
//! (lower-case letters, digits and '-') but is none, the usage error is
//! `egomap: unknown command "qurey"; did you mean "query"?` (the nearest
//! command within two edits) or `egomap: unknown command "WORD" (commands: A,
//! B, ...)`; any other parse error is CLI11's.
void parseCommandLine(CLI::App& app, const std::vector<std::string>& args);

//! Reads a whole number text as std::stod does ("nan", "-5.0", "1e3"); false
//! when it is not a number or something follows it.
bool parseNumber(const std::string& text, double& value);

}  // namespace cli
