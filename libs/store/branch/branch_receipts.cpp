#include "store/branch/branch_receipts.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/names.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::branch {
namespace {

constexpr std::string_view kCreationDisagrees = "branch row disagrees with its immutable creation receipt";
constexpr std::string_view kClosureDisagrees = "branch row disagrees with its closure receipt";
constexpr std::string_view kNoSummary = "branch closure has no matching immutable summary";

// A payload member, null when the key is absent or the payload is not an object.
core::Json member_or_null(const core::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? core::Json(nullptr) : *it;
}

struct ReceiptRow {
  std::string id;
  uint64_t project_revision = 0;
  std::string payload_json;
};

core::Result<std::vector<ReceiptRow>> receipt_rows(sqlite::Connection& c, const std::string& project_id,
                                                   const std::string& branch_id, std::string_view sql) {
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(sql, project_id, branch_id));
  std::vector<ReceiptRow> out;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return out;
    ReceiptRow row;
    KIV_TRY_ASSIGN(row.id, rows.get_ulid(0));
    KIV_TRY_ASSIGN(row.project_revision, rows.get<uint64_t>(1));
    KIV_TRY_ASSIGN(row.payload_json, rows.get<std::string>(2));
    out.push_back(std::move(row));
  }
}

}  // namespace

core::Result<std::optional<std::string>> current_branch_id(sqlite::Connection& connection,
                                                           const std::string& project_id) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT current_branch_id FROM projects WHERE id=?1", project_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(sqlite::Connection::no_row_error());
  return row.get_optional_ulid_text(0);
}

core::Result<BranchRecord> get_branch(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& branch_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM branches WHERE project_id=?1 AND id=?2", branch_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, branch_id));
  KIV_TRY_ASSIGN(std::optional<BranchRecord> found, branch_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("work branch {}", branch_id)));
  return std::move(*found);
}

core::Result<std::optional<core::GitRefBinding>> git_binding_field(const core::Json& value) {
  if (value.is_null()) return std::optional<core::GitRefBinding>{};
  KIV_TRY_ASSIGN(core::GitRefBinding binding, core::codec::read<core::GitRefBinding>(value));
  return std::optional<core::GitRefBinding>(std::move(binding));
}

core::Result<VerifiedBranch> verify_branch_receipt(sqlite::Connection& connection,
                                                   const std::string& project_id,
                                                   const std::string& branch_id) {
  KIV_TRY_ASSIGN(BranchRecord branch, get_branch(connection, project_id, branch_id));
  KIV_TRY_ASSIGN(
      std::vector<ReceiptRow> receipts,
      receipt_rows(connection, project_id, branch.id,
                   "SELECT id,project_revision,payload_json FROM events WHERE project_id=?1 AND "
                   "branch_id=?2 AND event_type='branch.created' ORDER BY project_revision LIMIT 2"));
  if (receipts.size() > 1)
    return core::fail(core::Error::source_conflict("branch has multiple creation receipts"));
  VerifiedBranch verified{.branch = std::move(branch)};
  if (receipts.size() == 1) {
    KIV_TRY_ASSIGN(core::Json payload, core::json::parse(receipts[0].payload_json));
    KIV_TRY_ASSIGN(std::optional<core::GitRefBinding> binding,
                   git_binding_field(member_or_null(payload, "git_binding")));
    if (binding) KIV_TRY(core::git::validate_git_ref_binding(*binding));
    const BranchRecord& b = verified.branch;
    bool agrees = core::json::json_equal(member_or_null(payload, "name"), core::Json(b.name)) &&
                  core::json::json_equal(member_or_null(payload, "branch_id"), core::Json(b.id)) &&
                  core::json::json_equal(member_or_null(payload, "fork_project_revision"),
                                         core::Json(b.fork_project_revision)) &&
                  core::json::json_equal(member_or_null(payload, "parent_branch_id"),
                                         optional_text_value(b.parent_branch_id));
    const std::optional<std::string> requested =
        binding ? std::optional<std::string>(binding->requested_ref) : std::nullopt;
    if (!agrees || b.git_ref != requested)
      return core::fail(core::Error::source_conflict(std::string(kCreationDisagrees)));
    verified.creation_event_id = receipts[0].id;
    verified.git_binding = std::move(binding);
  }
  KIV_TRY_ASSIGN(verified.closure, verify_closure_receipt(connection, project_id, verified.branch));
  return verified;
}

core::Result<VerifiedBranch> load_branch_checked(opening::StoreHandle& store, const std::string& project_id,
                                                 const std::string& branch_id) {
  return verify_branch_receipt(store.connection, project_id, branch_id);
}

core::Result<std::optional<ClosureSummaryEvent>> closure_summary_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& event_id) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT event_type,project_revision,payload_json FROM events WHERE "
                                  "project_id=?1 AND id=?2",
                                  project_id, event_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<ClosureSummaryEvent>{};
  ClosureSummaryEvent event;
  KIV_TRY_ASSIGN(event.event_type, row.get<std::string>(0));
  KIV_TRY_ASSIGN(event.project_revision, row.get<uint64_t>(1));
  KIV_TRY_ASSIGN(event.payload_json, row.get<std::string>(2));
  return std::optional<ClosureSummaryEvent>(std::move(event));
}

bool summary_matches_closure(const ClosureSummaryEvent& summary, std::string_view expected_type,
                             const core::Json& closed_payload, uint64_t closed_project_revision) {
  if (summary.event_type != expected_type || summary.project_revision != closed_project_revision)
    return false;
  auto payload = core::json::parse(summary.payload_json);
  return payload && core::json::json_equal(*payload, closed_payload);
}

core::Result<std::optional<BranchClosure>> verify_closure_receipt(sqlite::Connection& connection,
                                                                  const std::string& project_id,
                                                                  const BranchRecord& branch) {
  KIV_TRY_ASSIGN(
      std::vector<ReceiptRow> closures,
      receipt_rows(connection, project_id, branch.id,
                   "SELECT id,project_revision,payload_json FROM events WHERE project_id=?1 AND "
                   "branch_id=?2 AND event_type='branch.closed' ORDER BY project_revision LIMIT 2"));
  if (closures.size() > 1)
    return core::fail(core::Error::source_conflict("branch has multiple closure receipts"));
  if (closures.empty()) {
    // A closed row must carry the receipt that closed it; without one it is not sound.
    if (!branch_is(branch.status, BranchStatus::Active))
      return core::fail(core::Error::source_conflict(std::string(kClosureDisagrees)));
    return std::optional<BranchClosure>{};
  }
  const ReceiptRow& closed = closures[0];
  KIV_TRY_ASSIGN(core::Json payload, core::json::parse(closed.payload_json));
  KIV_TRY_ASSIGN(BranchCloseReceipt receipt,
                 core::codec::read<BranchCloseReceipt>(member_or_null(payload, "closure")));
  const std::string_view outcome = core::codec::enum_name(receipt.outcome);
  bool agrees = receipt.version == 1 && receipt.branch_id == branch.id &&
                receipt.branch_revision == branch.revision &&
                branch_is(branch.status, closed_status(receipt.outcome)) &&
                receipt.source_project_revision < std::numeric_limits<uint64_t>::max() &&
                receipt.source_project_revision + 1 == closed.project_revision;
  if (!agrees) return core::fail(core::Error::source_conflict(std::string(kClosureDisagrees)));
  KIV_TRY_ASSIGN(std::optional<ClosureSummaryEvent> summary,
                 closure_summary_event(connection, project_id, receipt.summary_event_id));
  const std::string expected_type = fmt::format("branch.{}", outcome);
  if (!summary || !summary_matches_closure(*summary, expected_type, payload, closed.project_revision))
    return core::fail(core::Error::source_conflict(std::string(kNoSummary)));
  return std::optional<BranchClosure>(BranchClosure{std::move(receipt), closed.id, closed.project_revision});
}

core::Status check_branch_fork(sqlite::Connection& connection, const std::string& project_id,
                               const std::optional<std::string>& branch_id, uint64_t revision) {
  KIV_TRY(sessions::require_active_branch(connection, project_id, branch_id));
  if (!branch_id) return {};
  KIV_TRY_ASSIGN(VerifiedBranch verified, verify_branch_receipt(connection, project_id, *branch_id));
  const BranchRecord& b = verified.branch;
  if (b.fork_project_revision > revision || b.parent_branch_id == b.id)
    return core::fail(core::Error::source_conflict("work branch has an invalid fork revision or parent"));
  return {};
}

}  // namespace kiv::store::branch
