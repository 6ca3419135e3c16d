// The Codex hooks that `kiv client install` writes into a project and the
// doctor reads back: where they live, the command each handler runs, and that
// command read back into its parts, so that both sides know one form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace kiv::runtime::client_hooks {

// Below the project root.
inline constexpr std::string_view kCodexHooksRelativePath = ".codex/hooks.json";

// The text between single quotes for `sh`, each inner quote written '\''.
std::string quote_shell_arg(std::string_view text);

// "'<kiv>' --project '<root>' client hook --client codex --work '<work>'", each
// part quoted for `sh`, which Codex runs the command with.
std::string codex_hook_command(std::string_view executable, std::string_view root, std::string_view work);

struct CodexHookCommand {
  std::string executable;
  std::string root;
  std::string work;
  bool operator==(const CodexHookCommand&) const = default;
};

// The parts of a command written by codex_hook_command; none for any other text.
std::optional<CodexHookCommand> read_codex_hook_command(std::string_view command);

// The kiv hook commands of a hooks document, each (root, work) once, in
// document order. Whatever does not have the hooks shape is passed over.
std::vector<CodexHookCommand> installed_hook_commands(const core::Json& document);

// The work keys of the kiv hook commands for the project at `root` in a hooks
// document ({"hooks": {event: [{"hooks": [{"command": …}]}]}}), each once, in
// document order. Whatever does not have that shape is passed over.
std::vector<std::string> installed_work_keys(const core::Json& document, std::string_view root);

}  // namespace kiv::runtime::client_hooks
