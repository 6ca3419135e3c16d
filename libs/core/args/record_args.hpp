// The parse results of one command as the record its handler takes. Each
// option and positional fills the record member of its name ("-" read as "_",
// or the option's own `member`), so a command's options are declared once, in
// its record, and one reader serves every command: the values become a JSON
// object that the record's codec reads, as it reads the same record from a
// tool call's arguments.
#pragma once

#include <string>
#include <string_view>

#include "core/args/matches.hpp"
#include "core/json/value.hpp"

namespace kiv::core::args {

// The record member an option fills.
std::string member_name(const Option& option);

// The object of the command's values: a flag is a boolean (a flag that
// `sets` a word: that word when written, else left out); Unsigned and
// Signed values are numbers; every other kind a text; a repeatable option or
// positional an array of them. An option that was not written and has no
// default, and a positional without a value, are left out (an absent member).
Json matches_to_json(const Matches& matches);

// The values the record of the command the line finally chose below `command`
// (its deepest subcommand) reads: those of every command from `command` down
// to the chosen one, a deeper command's value winning, so that an option a
// tree takes before its subcommand (`doctor --database D repair ...`) reaches
// the subcommand's record; and those of the options a command on the way
// declares for its whole subtree (`workspace --config`), which the parser
// keeps on the command that declares them. `command` is a top-level command,
// so the root's own options stay out.
Json chosen_to_json(const Matches& command);

}  // namespace kiv::core::args
