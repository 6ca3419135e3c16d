/*
 * Looks for Codex hooks that name another folder or have not yet delivered anything to the store.
 * Installed hooks are split by the folder they name: one for another folder becomes a warning at
 * once, while the work keys of the rest are collected and then looked up in the store. A failed
 * lookup ends the check with its error, and findings already added stay in the report.
 */
#include "runtime/doctor/internal/client_hook_checks.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/json/reader.hpp"
#include "platform/files.hpp"
#include "runtime/client_hooks/codex_hooks.hpp"
#include "source/access/exact_read.hpp"
#include "store/client/client_binding.hpp"

namespace kiv::runtime::doctor::internal {
namespace {

constexpr uint64_t kHooksReadCap = 1048576;

// The kiv hooks installed in this folder's hooks file; none without a readable one.
std::vector<client_hooks::CodexHookCommand> installed_hooks(const std::filesystem::path& root) {
  const std::filesystem::path path = root / client_hooks::kCodexHooksRelativePath;
  auto kind = platform::file_kind_no_follow(path);
  // A failed look and an absent file both give no hooks, as do a failed read and a failed parse
  // below; none of them becomes a finding.
  if (!kind || !*kind) return {};
  auto text = source::access::read_project_file(path, kHooksReadCap);
  if (!text) return {};
  auto document = core::json::parse(*text);
  if (!document) return {};
  return client_hooks::installed_hook_commands(*document);
}

}  // namespace

core::Status check_client_hooks(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::filesystem::path& root, DoctorReport& report) {
  std::vector<std::string> works;
  for (client_hooks::CodexHookCommand& hook : installed_hooks(root)) {
    if (hook.root == root.string()) {
      // The key can be moved out because this branch leaves the loop body at once; the warning
      // below still needs `hook.work`.
      works.push_back(std::move(hook.work));
      continue;
    }
    // Hooks of a folder this one was moved or copied from run kiv there, never here.
    add_finding(
        report, "client_hooks_other_root", kWarning, "codex_hooks", hook.work,
        fmt::format("KIV hooks for this work in .codex/hooks.json run kiv for the folder {}, not for "
                    "this one {}; run kiv client install --client codex --work {} --accept here, which "
                    "replaces the hooks of a folder that no longer exists",
                    hook.root, root.string(), hook.work));
  }
  for (const std::string& work : works) {
    KIV_TRY_ASSIGN(const bool delivered, store::client::has_hook_delivery(store, project_id, "codex", work));
    if (delivered) continue;
    add_finding(report, "client_hooks_never_delivered", kInfo, "codex_hooks", work,
                std::string(kHooksNeverDeliveredMessage));
  }
  return {};
}

}  // namespace kiv::runtime::doctor::internal
