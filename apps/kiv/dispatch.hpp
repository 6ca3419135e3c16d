// What every command tree of `kiv` shares with the entry: the global options,
// the shape of a command runner, and the refusal of a command whose handler
// is not built.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/args/matches.hpp"
#include "core/args/parser.hpp"
#include "core/errors.hpp"

namespace kiv::cli {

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

// The words that chose the command: "work show" for `kiv work show W`.
std::string command_words(const core::args::Matches& command);

// The refusal of a command whose handler is not built yet, after its record was read.
core::Status not_implemented(const core::args::Matches& command);

// A runner that reads no record and refuses the command as not implemented.
CommandOutcome run_not_implemented(const GlobalOptions& globals, const core::args::Matches& command);

// A record reader's own usage error, rendered against the root command.
core::args::ParseError reader_error(std::string_view message);
core::args::ParseError missing_field(std::string_view field);

}  // namespace kiv::cli
