/*
 * Declares how the branch records are laid out in JSON and how a `branches` row maps to its
 * record, then turns bindings and closure receipts into JSON values. Converting a value first
 * checks the repository roots it holds and only then applies the layouts, so a bad root gives an
 * error in place of a value.
 */
#include "store/branch/branch_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::core::codec {

using store::branch::BranchMergeObservation;

KIV_RECORD_LAYOUT(store::branch::BranchRecord,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(), field<&R::name>(),
                             field<&R::parent_branch_id, AsUlid>(), field<&R::git_ref>(),
                             field<&R::fork_project_revision>(), field<&R::status>(), field<&R::revision>()});

// This form becomes the `selection` object in the payload of "branch.switched".
KIV_RECORD_LAYOUT(store::branch::BranchSwitch,
                  .fields = {field<&R::previous_branch_id, AsUlid>(), field<&R::current_branch_id, AsUlid>(),
                             field<&R::retained_active_sessions>(), field<&R::retained_active_claims>()});

// With `Unknown::Skip`, a stored loop that has an extra key still reads.
KIV_RECORD_LAYOUT(store::branch::BranchOpenLoop, .unknown = Unknown::Skip,
                  .fields = {field<&R::checkpoint_id, AsUlid>(), field<&R::checkpoint_revision>(),
                             field<&R::session_id, AsUlid>(), field<&R::work_item_id, AsUlid>(),
                             field<&R::index>(), field<&R::text>()});

KIV_RECORD_LAYOUT(BranchMergeObservation::Git,
                  .fields = {field<&R::source>(), field<&R::target>(), field<&R::head_sha>()});

// The order is also that of the array form, ["source","m.md","ab",1,2]. Locator and hash are both
// text, so swapping them here would misread arrays without an error.
KIV_RECORD_LAYOUT(BranchMergeObservation::Source, .fields = {field<&R::locator>(), field<&R::sha256>(),
                                                             field<&R::size>(), field<&R::observed_at>()});

// The names pair with the alternatives of the variant by position: "git" with `Git`, "source" with
// `Source`.
KIV_TAGGED_LAYOUT(BranchMergeObservation, .tag = "kind", .variants = {"git", "source"});

KIV_RECORD_LAYOUT(store::branch::BranchLoopReceipt, .unknown = Unknown::Skip,
                  .fields = {field<&R::original>(), field<&R::resolution>(), field<&R::carried_to>(),
                             field<&R::carry_event_id, AsUlid>()});

// An array must give these sixteen values in this order, so adding or moving a field changes which
// stored arrays read. Object keys are matched by name, and only the optional fields may be
// missing.
KIV_RECORD_LAYOUT(store::branch::BranchCloseReceipt, .unknown = Unknown::Skip,
                  .fields = {
                      field<&R::version>(), field<&R::branch_id, AsUlid>(), field<&R::branch_revision>(),
                      field<&R::outcome>(), field<&R::target_branch_id, AsUlid>(), field<&R::actor>(),
                      field<&R::reason>(), field<&R::summary>(), field<&R::source_project_revision>(),
                      field<&R::source_versions>(), field<&R::merge>(), field<&R::open_loops>(),
                      field<&R::retained_session_ids, AsUlid>(), field<&R::previous_branch_id, AsUlid>(),
                      field<&R::current_branch_id, AsUlid>(), field<&R::summary_event_id, AsUlid>()});

KIV_RECORD_LAYOUT(store::branch::BranchClosure,
                  .fields = {field<&R::receipt>(), field<&R::closed_event_id, AsUlid>(),
                             field<&R::closed_project_revision>()});

}  // namespace kiv::core::codec

namespace kiv::store::branch {

// `list_branches` takes both its select list and its row reader from this layout, which keeps the
// two in step.
KIV_ROW_LAYOUT(BranchRecord, branch_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::name>(), column<&R::parent_branch_id, AsUlid>(), column<&R::git_ref>(),
               column<&R::fork_project_revision>(), column<&R::status>(), column<&R::revision>());

namespace {

// JSON text must be UTF-8, while a file system path may hold other bytes. Only the root is checked
// here.
core::Status require_utf8_root(const core::GitRefBinding& binding) {
  if (!core::text::is_valid_utf8(binding.repository_root))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return {};
}

}  // namespace

core::Result<core::Json> git_ref_binding_to_value(const core::GitRefBinding& binding) {
  KIV_TRY(require_utf8_root(binding));
  return core::codec::to_json(binding);
}

// The bindings of a Git merge are nested in the receipt and do not pass through
// `git_ref_binding_to_value`, so their roots are checked here. A merge seen through a report file
// has no root to check.
core::Result<core::Json> branch_close_receipt_to_value(const BranchCloseReceipt& receipt) {
  if (receipt.merge) {
    if (const auto* git = std::get_if<BranchMergeObservation::Git>(&receipt.merge->value)) {
      KIV_TRY(require_utf8_root(git->source));
      KIV_TRY(require_utf8_root(git->target));
    }
  }
  return core::codec::to_json(receipt);
}

// Empty text stays an empty string; only an absent value turns into null.
core::Json optional_text_value(const std::optional<std::string>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace kiv::store::branch
