// What every command tree of `kiv` shares with the entry: the global options,
// the shape of a command runner, and the refusal of a command whose handler
// is not built. The floor below every area of the program: `frame` is an
// inline namespace, so its names are found from `kiv::cli` as if they stood
// there. Every header of the folder includes this one first, which declares
// it inline.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "core/args/parser.hpp"
#include "core/args/record_args.hpp"
#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "runtime/operations/operation_id.hpp"
#include "runtime/program_version.hpp"

namespace kiv::cli::inline frame {

inline constexpr std::string_view kVersion = runtime::kProgramVersion;

// The whole tree, built at compile time by the top floor (root_command.cpp);
// reader errors render their usage line against it.
const core::args::Command& cli_command();

// The root's options, read wherever they stood on the line.
struct GlobalOptions {
  std::string project = ".";  // exactly as written; the handler resolves it
  bool json = false;
};

// Running one top-level command: its record could not be read (a usage
// error, rendered by the parser), or the handler's own outcome.
using CommandOutcome = std::expected<core::Status, core::args::ParseError>;

// Reads the record of a command from its parse results and calls its handler.
using CommandRunner = CommandOutcome (*)(const GlobalOptions& globals, const core::args::Matches& command);

// One operation of the command line, keyed by its id (the templates that
// make a row are in operation_runner.hpp).
using RecordId = const void*;  // one address per record type
struct OperationRunner {
  runtime::operations::Operation operation;
  // Reads the record from the parse results of the top-level command that
  // chose the operation and calls the handler.
  CommandRunner run = nullptr;
  RecordId record = nullptr;  // the record `run` reads
  // Reads the record from the values `core::args::matches_to_json` gives, as
  // `run` does, without calling the handler.
  core::Status (*reads)(const core::Json& values) = nullptr;
  // The shared handler `run` calls, where both programs offer the operation.
  runtime::operations::HandlerId handler = nullptr;
};

// How a command this program prints for its user to run starts: "kiv", with the
// `--project` the running command was given (none for the current folder).
std::string kiv_command(const GlobalOptions& globals);

// The words that chose the command: "work show" for `kiv work show W`.
std::string command_words(const core::args::Matches& command);

// The parse results of the command the line finally chose: the deepest subcommand.
const core::args::Matches& chosen_command(const core::args::Matches& command);

// The refusal of a command whose handler is not built yet, after its record was read.
core::Status not_implemented(const core::args::Matches& command);

// A runner that reads no record and refuses the command as not implemented.
CommandOutcome run_not_implemented(const GlobalOptions& globals, const core::args::Matches& command);

// A record reader's own usage error, rendered against the root command.
core::args::ParseError reader_error(std::string_view message);
core::args::ParseError missing_field(std::string_view field);

// Where a handler's output goes: standard output in the program, a text in tests.
// An answer a handler has printed and has no more use for.
class PrintedAnswer {
 public:
  virtual ~PrintedAnswer() = default;
  PrintedAnswer* next = nullptr;  // the answer kept before it
};
template <class T>
struct PrintedValue final : PrintedAnswer {
  explicit PrintedValue(T&& v) : value(std::move(v)) {}
  T value;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual core::Status write(std::string_view text) = 0;
  // Takes an answer it has printed: freed at once, unless the output keeps the answers it printed
  // (keep_printed_answers).
  virtual void done_with(std::unique_ptr<PrintedAnswer> answer) { answer.reset(); }
};

// Hands `value`, printed already, to `out` (Output::done_with).
template <class T>
void done_with(Output& out, T&& value) {
  out.done_with(std::make_unique<PrintedValue<std::decay_t<T>>>(std::forward<T>(value)));
}

// Standard output; a failed write is an Io error.
Output& standard_output();
// Makes standard output keep every answer handed to it until the process ends, never freeing
// it: the program runs one command and exits right after it has printed, and taking a large
// answer apart (a status of fifty thousand items) costs a few percent of the read. For the
// program's main road alone: the answers stay reachable (from the output), never leaked.
void keep_printed_answers();

// What every handler is given beside its record: the global options and the
// place its output goes.
struct Frame {
  const GlobalOptions& globals;
  Output& out;
};

// The record `In` of a command, read from its parse results by the record's
// codec (core/args/record_args.hpp). The grammar has checked every value, so a
// failure here means the table and the record disagree; it is reported as a
// usage error naming the member.
template <class In>
std::expected<In, core::args::ParseError> read_values(const core::Json& values) {
  auto record = core::codec::read<In>(values);
  if (!record) return std::unexpected(reader_error(record.error().display()));
  return std::move(*record);
}
template <class In>
std::expected<In, core::args::ParseError> read_args(const core::args::Matches& matches) {
  return read_values<In>(core::args::matches_to_json(matches));
}

// The record `In` of the command a line chose below the top-level command
// `command`: the values of every command down to the chosen one and those of
// the options a tree declares for its whole subtree (`core::args::chosen_to_json`), read as
// `read_args` reads them.
template <class In>
std::expected<In, core::args::ParseError> read_chosen_args(const core::args::Matches& command) {
  return read_values<In>(core::args::chosen_to_json(command));
}

// One operation of the command line: its record read from the parse results
// of the top-level command that chose it, then its handler.
template <class In, core::Status (*Run)(Frame&, const In&)>
CommandOutcome run_operation(const GlobalOptions& globals, const core::args::Matches& matches) {
  auto input = read_chosen_args<In>(matches);
  if (!input) return std::unexpected(std::move(input).error());
  Frame frame{globals, standard_output()};
  return Run(frame, *input);
}

// clang-format 14 keeps rewriting the comment of an inline nested namespace.
// clang-format off
}  // namespace kiv::cli::frame
// clang-format on
