/*
 * Writes a hook command as one shell line and parses such lines back out of a hooks document.
 * Reader and writer share the same two literals, and the reader takes the line apart strictly left
 * to right, so a change to the form on one side has to be made on the other. Commands that do not
 * parse are treated as belonging to someone else and skipped.
 */
#include "runtime/client_hooks/codex_hooks.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kiv::runtime::client_hooks {
namespace {

using core::Json;

// The spaces at both ends belong to the form: the reader compares these literals byte for byte.
constexpr std::string_view kProjectOption = " --project ";
constexpr std::string_view kHookWords = " client hook --client codex --work ";

// Reads one word quoted by quote_shell_arg from the front of `text`, consuming it.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '\'') return std::nullopt;
  std::string word;
  size_t at = 1;
  // Each pass appends the text up to the next quote. For 'it'\''s' the first pass adds it and an
  // inner quote, the second adds s and ends.
  for (;;) {
    const size_t close = text.find('\'', at);
    if (close == std::string_view::npos) return std::nullopt;
    word.append(text.substr(at, close - at));
    // An inner quote is written as the four characters '\''.
    if (text.substr(close, 4) == "'\\''") {
      word += '\'';
      at = close + 4;
      continue;
    }
    text.remove_prefix(close + 1);
    return word;
  }
}

// Leaves the text untouched when it does not match.
bool take_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::string quote_shell_arg(std::string_view text) {
  return core::text::shell_quoted(text);
}

std::string codex_hook_command(std::string_view executable, std::string_view root, std::string_view work) {
  std::string command = quote_shell_arg(executable);
  command += kProjectOption;
  command += quote_shell_arg(root);
  command += kHookWords;
  command += quote_shell_arg(work);
  return command;
}

std::optional<CodexHookCommand> read_codex_hook_command(std::string_view command) {
  CodexHookCommand parts;
  auto executable = take_quoted(command);
  if (!executable || !take_literal(command, kProjectOption)) return std::nullopt;
  auto root = take_quoted(command);
  if (!root || !take_literal(command, kHookWords)) return std::nullopt;
  auto work = take_quoted(command);
  // Text left after the last quote means a different command.
  if (!work || !command.empty()) return std::nullopt;
  return CodexHookCommand{std::move(*executable), std::move(*root), std::move(*work)};
}

std::vector<CodexHookCommand> installed_hook_commands(const Json& document) {
  std::vector<CodexHookCommand> commands;
  // find answers end() on anything that is not an object.
  const auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return commands;
  for (const Json& groups : *hooks) {
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      const auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array()) continue;
      for (const Json& entry : *entries) {
        const auto command = entry.find("command");
        if (command == entry.end() || !command->is_string()) continue;
        auto parts = read_codex_hook_command(command->get_ref<const std::string&>());
        if (!parts) continue;
        // The executable is not compared, so of two commands that differ only there the first one
        // met is kept.
        const bool seen = std::ranges::any_of(commands, [&](const CodexHookCommand& c) {
          return c.root == parts->root && c.work == parts->work;
        });
        if (!seen) commands.push_back(std::move(*parts));
      }
    }
  }
  return commands;
}

// Commands are already distinct by root and work, so fixing the root leaves each key once.
std::vector<std::string> installed_work_keys(const Json& document, std::string_view root) {
  std::vector<std::string> keys;
  for (CodexHookCommand& command : installed_hook_commands(document))
    if (command.root == root) keys.push_back(std::move(command.work));
  return keys;
}

}  // namespace kiv::runtime::client_hooks
