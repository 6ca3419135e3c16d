// Parses process arguments against a command tree (command_table.hpp).
//
// The grammar: long options "--name value" or "--name=value"; a flag takes no
// value; a single-value option may be written once, a repeatable one adds one
// value per occurrence. Global options are accepted at their command and
// anywhere below it, before "--". After "--" every word is positional and kept
// verbatim. "-h"/"--help" exist everywhere, "-V"/"--version" where the command
// has a version, and every command with subcommands has a `help` subcommand.
// Relations between options count only options written on the line.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"

namespace kiv::core::args {

enum class ParseErrorKind : uint8_t {
  DisplayHelp,               // -h, --help or `help` asked for help: printed on stdout, success
  DisplayVersion,            // --version: printed on stdout, success
  DisplayHelpOnBareCommand,  // a command that needs a subcommand was given nothing at all
  MissingSubcommand,         // ...was given options but no subcommand
  UnknownArgument,
  UnknownSubcommand,
  InvalidValue,
  MissingValue,
  UnexpectedValue,  // a flag written with "=value"
  RepeatedOption,
  MissingRequired,
  ArgumentConflict,
};

struct ParseError {
  ParseErrorKind kind;
  std::string text;  // the parser's whole output for this outcome, ending in a line break

  // Help or version output asked for on purpose: stdout and success.
  bool is_display_request() const {
    return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion;
  }
};

// `args` are the arguments after the program's path. The root's name stands
// for the program in usage lines.
std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string_view> args);

// A usage error raised after parsing (by a record reader), rendered with the
// root's usage line.
ParseError usage_error(const Command& root, std::string_view message);

}  // namespace kiv::core::args
