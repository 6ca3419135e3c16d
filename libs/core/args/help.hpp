// Help and usage texts of a command tree. A command is named by its path:
// the root first, then each subcommand down to it.
#pragma once

#include <span>
#include <string>

#include "core/args/command_table.hpp"

namespace kiv::core::args {

using CommandPath = std::span<const Command* const>;

// "kiv work show [OPTIONS] <ID>".
std::string usage_line(CommandPath path);

// The command's help: about text, usage, commands, arguments and options
// (the global options of its ancestors included), ending in a line break.
// `long_form` shows the long about text where one is set.
std::string help_text(CommandPath path, bool long_form);

// "--name <VALUE_NAME>" or "--name" for a flag.
std::string option_display(const Option& option);
// "<VALUE_NAME>", with "..." when repeatable.
std::string positional_display(const Positional& positional);

}  // namespace kiv::core::args
