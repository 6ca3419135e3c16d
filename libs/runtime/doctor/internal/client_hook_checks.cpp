#include "runtime/doctor/internal/client_hook_checks.hpp"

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

// The work keys of the kiv hooks installed for this project; none without a readable hooks file.
std::vector<std::string> installed_work_keys(const std::filesystem::path& root) {
  const std::filesystem::path path = root / client_hooks::kCodexHooksRelativePath;
  auto kind = platform::file_kind_no_follow(path);
  if (!kind || !*kind) return {};
  auto text = source::access::read_project_file(path, kHooksReadCap);
  if (!text) return {};
  auto document = core::json::parse(*text);
  if (!document) return {};
  return client_hooks::installed_work_keys(*document, root.string());
}

}  // namespace

core::Status check_client_hooks(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::filesystem::path& root, DoctorReport& report) {
  for (const std::string& work : installed_work_keys(root)) {
    KIV_TRY_ASSIGN(const bool delivered, store::client::has_hook_delivery(store, project_id, "codex", work));
    if (delivered) continue;
    add_finding(report, "client_hooks_never_delivered", kInfo, "codex_hooks", work,
                std::string(kHooksNeverDeliveredMessage));
  }
  return {};
}

}  // namespace kiv::runtime::doctor::internal
