/*
 * Merges one shell command into a project's Codex hook configuration and either prints the result
 * or writes it. `run_install` reads `hooks.json` without the lock, has `merge_hooks` build the new
 * document in memory, and stops there for a preview. With `--accept` it takes the lock, reads the
 * file again and writes only if both reads gave the same bytes. `find_entry` compares whole
 * command strings, so installing the same command twice adds nothing the second time.
 */
#include "kiv/client/hook_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "kiv/client/hook_events.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/client_hooks/codex_hooks.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::client {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr uint64_t kHooksReadCap = 1048576;
constexpr std::string_view kChanged = "hook configuration changed during installation";

// One row per event. The name is the key under `hooks`, and the timeout goes unchanged into a new
// entry.
struct InstalledEvent {
  const char* name;
  int timeout;
  // Codex cuts a hook's context down to 2,500 tokens unless its handler allows more.
  bool gives_context = false;
};
constexpr InstalledEvent kInstalledEvents[] = {{"SessionStart", 15, true}, {"PreCompact", 15},
                                               {"PostCompact", 15},        {"Stop", 15},
                                               {"SessionEnd", 3},          {"Interrupt", 3}};
constexpr std::string_view kContextLimit = "additionalContextLimit";

// The event's handler entry that runs `command`, if there is one; `J` is Json or const Json.
template <class J>
J* find_entry(J& groups, std::string_view command) {
  for (J& group : groups) {
    auto hooks = group.find("hooks");
    // A group without a `hooks` array is passed over, not refused, so groups of another shape do
    // not stop the search.
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (J& entry : *hooks) {
      auto found = entry.find("command");
      // The type is checked before the text is compared. The pointer returned leads into `groups`
      // and holds only until that array is changed.
      if (found != entry.end() && found->is_string() && *found == command) return &entry;
    }
  }
  return nullptr;
}

// A basic TOML string: the key the user writes into the Codex configuration.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The backslash goes in front and the character still follows: `a"b` becomes `"a\"b"`.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The bytes of `hooks.json`, or none when there is no such file.
core::Result<std::optional<std::string>> read_hooks_file(const fs::path& path) {
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> kind, platform::file_kind_no_follow(path));
  // An absent file is none and not an empty text: `run_install` starts from an empty document for
  // the first but parses the second.
  if (!kind) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_project_file(path, kHooksReadCap));
  return std::optional<std::string>(std::move(bytes));
}

// Creates the fixed Codex configuration unless a file is there already, which is left unread.
core::Status create_codex_config(const fs::path& codex) {
  KIV_TRY_ASSIGN(const platform::UniqueFd dir, source::access::open_exact_directory(codex));
  platform::UniqueFd file(
      ::openat(dir.get(), "config.toml", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    // O_EXCL makes the check and the creation one step. A symlink of that name gives EEXIST too,
    // even one whose target is gone, so nothing is written through it.
    if (errno == EEXIST) return {};
    return core::fail(platform::io_error(source::access::path_label(codex / "config.toml"), errno));
  }
  KIV_TRY(platform::write_all(file.get(), kCodexConfig));
  KIV_TRY(platform::fsync_fd(file.get()));
  // Syncing the file covers its bytes; the new name lives in the folder, which needs a sync of its
  // own.
  if (::fsync(dir.get()) != 0)
    return core::fail(platform::io_error(source::access::path_label(codex), errno));
  return {};
}

// `activation_verified` is false for a finished install too, since nothing here learns whether the
// user approved the hooks.
Json install_result(Json configuration, bool installed, const fs::path& root, const fs::path& path) {
  return Json{{"activation_verified", false},
              {"configuration", std::move(configuration)},
              {"installed", installed},
              {"next_action", install_next_action(root)},
              {"path", path.string()}};
}

}  // namespace

Json empty_hooks_document() {
  return Json{{"hooks", Json::object()}};
}

// Only the syntax is judged here; `merge_hooks` checks the shape of what was parsed.
core::Result<Json> parse_existing_hooks(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed)
    return core::fail(core::Error::invalid_input(
        "existing hooks.json is invalid; preserve and fix it before installation"));
  return std::move(*parsed);
}

bool has_hook_command(const Json& groups, std::string_view command) {
  return find_entry(groups, command) != nullptr;
}

namespace {

// Whether `entry` runs kiv hooks for a folder other than `root` that no
// longer exists: the folder this one was moved from.
bool runs_for_a_vanished_root(const Json& entry, const fs::path& root) {
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  auto parts = runtime::client_hooks::read_codex_hook_command(command->get_ref<const std::string&>());
  // A command that does not read as a kiv hook belongs to another tool and stays. So does one
  // whose root is spelled exactly like `root`, whatever its work key.
  if (!parts || parts->root == root.string()) return false;
  std::error_code ec;
  // The path itself is examined and not what it points to, so a symlink left at the old place
  // still counts as existing.
  return !fs::exists(fs::symlink_status(parts->root, ec));
}

// Drops the entries of `groups` that run kiv for a vanished folder, and the groups they leave empty.
void drop_vanished_root_hooks(Json& groups, const fs::path& root) {
  // Other values are left alone; `merge_hooks` refuses them, but only for the events it installs.
  if (!groups.is_array()) return;
  Json kept = Json::array();
  for (Json& group : groups) {
    auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) {
      kept.push_back(std::move(group));
      continue;
    }
    // The earlier size tells a group emptied here from one that was empty before. With `old` as a
    // vanished entry, `[old]` loses its group, `[old, other]` becomes `[other]`, and `[]` stays.
    const size_t before = entries->size();
    Json remaining = Json::array();
    for (Json& entry : *entries)
      if (!runs_for_a_vanished_root(entry, root)) remaining.push_back(std::move(entry));
    if (remaining.empty() && before > 0) continue;
    *entries = std::move(remaining);
    kept.push_back(std::move(group));
  }
  groups = std::move(kept);
}

}  // namespace

// The document is taken by value, so a caller that passes a named one keeps its unmerged form. A
// file with no handlers gains six groups, one per installed event. A command that differs in any
// character gets groups of its own beside the earlier ones.
core::Result<Json> merge_hooks(Json document, const std::string& command, const fs::path& root) {
  if (!document.is_object())
    return core::fail(core::Error::invalid_input("hooks configuration must be an object"));
  // Indexing creates a missing member as null, so an absent `hooks` and a null one both become an
  // empty object.
  Json& hooks = document["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) return core::fail(core::Error::invalid_input("hooks field must be an object"));
  // This runs over every event in the document, also those not in `kInstalledEvents`.
  for (auto& [event, groups] : hooks.items()) drop_vanished_root_hooks(groups, root);
  for (const InstalledEvent& event : kInstalledEvents) {
    Json& groups = hooks[event.name];
    if (groups.is_null()) groups = Json::array();
    if (!groups.is_array())
      return core::fail(core::Error::invalid_input("hook event handlers must be arrays"));
    if (Json* installed = find_entry(groups, command)) {
      // Only the limit is set on an entry found here; its timeout and status message stay as they
      // are in the file.
      if (event.gives_context) (*installed)[kContextLimit] = kAdditionalContextBudget;
      continue;
    }
    Json entry{{"command", command},
               {"statusMessage", "KIV work continuity"},
               {"timeout", event.timeout},
               {"type", "command"}};
    if (event.gives_context) entry[kContextLimit] = kAdditionalContextBudget;
    groups.push_back(Json{{"hooks", Json::array({std::move(entry)})}});
  }
  return document;
}

std::string install_next_action(const fs::path& root) {
  return fmt::format(
      "Codex runs these hooks only in a trusted project and only once each is approved. 1. Trust {0} in "
      "Codex: accept its trust prompt, or add [projects.{1}] trust_level = \"trusted\" to "
      "$CODEX_HOME/config.toml (default ~/.codex/config.toml). 2. Start an interactive Codex session "
      "here, open /hooks and approve the six KIV hooks; a hook added or changed later, as by an install "
      "for another work key, needs its own approval. Until then Codex skips them without a word, and "
      "codex exec and other non-interactive runs always skip unreviewed hooks. 3. Check: after the first "
      "session start, kiv client show --client codex --external-session <Codex session id> shows a "
      "binding, and kiv doctor no longer reports these hooks as never run. A checkpoint receipt proves "
      "delivery; configuration alone does not.",
      root.string(), toml_string(root.string()));
}

core::Status run_install(
    Frame& frame, const client_args::Install& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ClientInstall> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  if (args.client != "codex") {
    return core::fail(core::Error::unsupported_op(
        "automatic L2 installation currently supports Codex only; other hosts use --client generic with a "
        "host-prefixed conversation ID and the lifecycle receiver, with manual checkpoints"));
  }
  {
    // The braces end the project read before the hook files are looked at. The handler is called
    // for its failure alone, which stops a preview as well as an install.
    KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
    KIV_TRY(handler(opened_read(read), args));
  }
  KIV_TRY_ASSIGN(const fs::path executable, platform::running_executable_path());
  const std::string command =
      runtime::client_hooks::codex_hook_command(executable.string(), root.string(), args.work);
  const fs::path path = root / runtime::client_hooks::kCodexHooksRelativePath;
  const fs::path codex = path.parent_path();
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> codex_kind, platform::file_kind_no_follow(codex));
  // An existing folder must pass this check even for a preview; a missing one is accepted and
  // created only after `--accept`.
  if (codex_kind) KIV_TRY(source::access::open_exact_directory(codex));
  KIV_TRY_ASSIGN(const std::optional<std::string> before, read_hooks_file(path));
  Json document = empty_hooks_document();
  if (before) {
    KIV_TRY_ASSIGN(document, parse_existing_hooks(*before));
  }
  // `document` is passed as a copy, because the unmerged form is compared with `merged` below.
  KIV_TRY_ASSIGN(Json merged, merge_hooks(document, command, root));
  if (!args.accept) {
    Json preview = install_result(std::move(merged), false, root, path);
    // The line that installs what the preview shows; its key sorts first, above the configuration.
    preview["accept_command"] =
        fmt::format("{} client install --client {} --work {} --accept", kiv_command(frame.globals),
                    core::text::shell_word(args.client), core::text::shell_word(args.work));
    return emit_output(frame.out, preview, "", true);
  }

  // EEXIST is the usual case on a repeated install.
  if (::mkdir(codex.c_str(), 0777) != 0 && errno != EEXIST)
    return core::fail(platform::io_error(source::access::path_label(codex), errno));
  KIV_TRY_ASSIGN(
      const RuntimeLock lock,
      acquire_runtime_lock(frame.globals.project, runtime::client_hooks::kClientsLockFolder, "hook-install"));
  KIV_TRY_ASSIGN(const std::optional<std::string> now, read_hooks_file(path));
  // The merge was built from `before`, so writing it over a changed file would lose that change. A
  // file that appeared or vanished in between differs as well, since none never equals a text.
  if (now != before) return core::fail(core::Error::source_conflict(std::string(kChanged)));
  // When the merge changed nothing, the file keeps its bytes, including the user's own formatting.
  if (!before || document != merged) {
    KIV_TRY(replace_file_in(codex, "kiv-hooks-" + core::ulid::generate_now() + ".json", "hooks.json",
                            core::json::pretty(merged)));
  }
  KIV_TRY(create_codex_config(codex));
  return emit_output(frame.out, install_result(std::move(merged), true, root, path), "", true);
}

}  // namespace kiv::cli::client
