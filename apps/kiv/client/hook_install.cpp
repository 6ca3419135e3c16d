#include "kiv/client/hook_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/json/reader.hpp"
#include "core/ulid.hpp"
#include "kiv/client/client_binding.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "source/access/exact_read.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::cli::client {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr uint64_t kHooksReadCap = 1048576;
constexpr std::string_view kChanged = "hook configuration changed during installation";

struct InstalledEvent {
  const char* name;
  int timeout;
};
constexpr InstalledEvent kInstalledEvents[] = {{"SessionStart", 15}, {"PreCompact", 15}, {"PostCompact", 15},
                                               {"Stop", 15},         {"SessionEnd", 3},  {"Interrupt", 3}};

// The bytes of `hooks.json`, or none when there is no such file.
core::Result<std::optional<std::string>> read_hooks_file(const fs::path& path) {
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> kind, platform::file_kind_no_follow(path));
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
    if (errno == EEXIST) return {};
    return core::fail(platform::io_error(source::access::path_label(codex / "config.toml"), errno));
  }
  KIV_TRY(platform::write_all(file.get(), kCodexConfig));
  KIV_TRY(platform::fsync_fd(file.get()));
  if (::fsync(dir.get()) != 0)
    return core::fail(platform::io_error(source::access::path_label(codex), errno));
  return {};
}

Json install_result(Json configuration, bool installed, const fs::path& path) {
  return Json{{"activation_verified", false},
              {"configuration", std::move(configuration)},
              {"installed", installed},
              {"next_action",
               "Open a fresh trusted client session and review the exact KIV hook definitions in /hooks. A "
               "checkpoint receipt proves delivery; configuration alone does not."},
              {"path", path.string()}};
}

}  // namespace

std::string quote_shell_arg(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Json empty_hooks_document() {
  return Json{{"hooks", Json::object()}};
}

core::Result<Json> parse_existing_hooks(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed)
    return core::fail(core::Error::invalid_input(
        "existing hooks.json is invalid; preserve and fix it before installation"));
  return std::move(*parsed);
}

bool has_hook_command(const Json& groups, std::string_view command) {
  for (const Json& group : groups) {
    if (!group.is_object()) continue;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (const Json& entry : *hooks) {
      if (!entry.is_object()) continue;
      auto found = entry.find("command");
      if (found != entry.end() && found->is_string() && found->get<std::string>() == command) return true;
    }
  }
  return false;
}

core::Result<Json> merge_hooks(Json document, const std::string& command) {
  if (!document.is_object())
    return core::fail(core::Error::invalid_input("hooks configuration must be an object"));
  Json& hooks = document["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) return core::fail(core::Error::invalid_input("hooks field must be an object"));
  for (const InstalledEvent& event : kInstalledEvents) {
    Json& groups = hooks[event.name];
    if (groups.is_null()) groups = Json::array();
    if (!groups.is_array())
      return core::fail(core::Error::invalid_input("hook event handlers must be arrays"));
    if (has_hook_command(groups, command)) continue;
    groups.push_back(Json{{"hooks", Json::array({Json{{"command", command},
                                                      {"statusMessage", "KIV work continuity"},
                                                      {"timeout", event.timeout},
                                                      {"type", "command"}}})}});
  }
  return document;
}

core::Status run_install(Frame& frame, const client_args::Install& args) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  if (args.client != "codex") {
    return core::fail(core::Error::unsupported_op(
        "automatic L2 installation currently supports Codex only; other hosts use --client generic with a "
        "host-prefixed conversation ID and the lifecycle receiver, with manual checkpoints"));
  }
  {
    KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
    KIV_TRY(require_source_refresh(read));
    KIV_TRY(store::projection::find_projected_work_item(read.store.connection, read.project.id, args.work));
  }
  KIV_TRY_ASSIGN(const fs::path executable, platform::running_executable_path());
  // The host runs the command with `sh`, so every path and the key are quoted for it.
  const std::string command = quote_shell_arg(executable.string()) + " --project " +
                              quote_shell_arg(root.string()) + " client hook --client codex --work " +
                              quote_shell_arg(args.work);
  const fs::path codex = root / ".codex";
  const fs::path path = codex / "hooks.json";
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> codex_kind, platform::file_kind_no_follow(codex));
  if (codex_kind) KIV_TRY(source::access::open_exact_directory(codex));
  KIV_TRY_ASSIGN(const std::optional<std::string> before, read_hooks_file(path));
  Json document = empty_hooks_document();
  if (before) {
    KIV_TRY_ASSIGN(document, parse_existing_hooks(*before));
  }
  KIV_TRY_ASSIGN(Json merged, merge_hooks(document, command));
  if (!args.accept) return emit_output(frame.out, install_result(std::move(merged), false, path), "", true);

  if (::mkdir(codex.c_str(), 0777) != 0 && errno != EEXIST)
    return core::fail(platform::io_error(source::access::path_label(codex), errno));
  KIV_TRY_ASSIGN(const RuntimeLock lock,
                 acquire_runtime_lock(frame.globals.project, kClientsLockFolder, "hook-install"));
  KIV_TRY_ASSIGN(const std::optional<std::string> now, read_hooks_file(path));
  if (now != before) return core::fail(core::Error::source_conflict(std::string(kChanged)));
  if (!before || document != merged) {
    KIV_TRY(replace_file_in(codex, "kiv-hooks-" + core::ulid::generate_now() + ".json", "hooks.json",
                            core::json::pretty(merged)));
  }
  KIV_TRY(create_codex_config(codex));
  return emit_output(frame.out, install_result(std::move(merged), true, path), "", true);
}

}  // namespace kiv::cli::client
