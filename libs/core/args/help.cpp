/*
 * Renders the usage line and the help text of the command at the end of a path, straight from the
 * static tables. help_text puts usage_line under the about text, then builds the rows for
 * commands, arguments and options in one reused list and hands each set to append_rows. The parser
 * also uses usage_line and the two display functions in its error messages, so a change to their
 * wording shows there too. The path must hold at least one command, since its last entry is the
 * one described.
 */
#include "core/args/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/args/value_readers.hpp"

namespace kiv::core::args {
namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Two-column rows, the left column padded to the widest entry.
void append_rows(std::string& out, std::string_view title,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      // With left entries of 4 and 8 characters the width is 8, so the shorter one gets 4 spaces
      // of padding plus the 2-space gap, and both descriptions start in the same column.
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
}

std::string describe(std::string_view help, const std::optional<std::string_view>& default_value,
                     std::span<const Word> words) {
  std::string text(help);
  auto add = [&](const std::string& part) {
    // The space goes in only after earlier text, so a row without help starts directly with its
    // bracketed note.
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (default_value) add(fmt::format("[default: {}]", *default_value));
  if (!words.empty()) add(fmt::format("[possible values: {}]", possible_values(words)));
  return text;
}

}  // namespace

std::string option_display(const Option& option) {
  if (option.kind == ValueKind::Flag) return fmt::format("--{}", option.name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

std::string positional_display(const Positional& positional) {
  return fmt::format("<{}>{}", positional.value_name, positional.repeatable ? "..." : "");
}

std::string usage_line(CommandPath path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  const Command& command = *path.back();
  // This part is unconditional because the parser accepts --help for each command.
  out += " [OPTIONS]";
  for (const auto& option : command.options) {
    if (option.required && !option.hidden) out += " " + option_display(option);
  }
  for (const auto& positional : command.positionals) {
    out += ' ';
    if (positional.after_double_dash) out += "-- ";
    // An optional, repeatable ARG after the double dash comes out as "-- [<ARG>...]", a required
    // single ID as "<ID>".
    out += positional.required ? positional_display(positional) : "[" + positional_display(positional) + "]";
  }
  if (command.subcommand_required) {
    out += " <COMMAND>";
  } else if (!command.subcommands.empty()) {
    out += " [COMMAND]";
  }
  return out;
}

std::string help_text(CommandPath path, bool long_form) {
  const Command& command = *path.back();
  std::string out;
  std::string_view about = long_form && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += fmt::format("Usage: {}\n", usage_line(path));

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sub : command.subcommands) {
    if (!sub.hidden) rows.emplace_back(std::string(sub.name), std::string(sub.about));
  }
  // The parser takes the word help under this same condition on the table, so the two must change
  // together.
  if (!command.subcommands.empty() || command.subcommand_required) {
    rows.emplace_back("help", std::string(kHelpCommandAbout));
  }
  append_rows(out, "Commands", rows);

  rows.clear();
  for (const auto& p : command.positionals) {
    rows.emplace_back(positional_display(p), describe(p.help, std::nullopt, p.words));
  }
  append_rows(out, "Arguments", rows);

  rows.clear();
  auto add_option = [&](const Option& o) {
    if (o.hidden) return;
    // Four spaces stand in for "-h, " so that the long names line up with --help.
    std::string left = "    " + option_display(o);
    std::string right = describe(o.help, o.default_value, o.words);
    if (!o.alias.empty()) right += fmt::format("{}[aliases: --{}]", right.empty() ? "" : " ", o.alias);
    rows.emplace_back(std::move(left), std::move(right));
  };
  for (const auto& o : command.options) add_option(o);
  // Global options of the ancestors hold below them too, so they are listed here.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // The outer loop stops before the last entry, whose own options are already listed.
    for (const auto& o : path[i]->options) {
      if (o.global) add_option(o);
    }
  }
  rows.emplace_back("-h, --help", "Print help");
  if (!command.version.empty()) rows.emplace_back("-V, --version", "Print version");
  append_rows(out, "Options", rows);
  return out;
}

}  // namespace kiv::core::args
