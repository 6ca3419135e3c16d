/*
 * Carries out two writes, an event append and an evidence record, along the same path. Each opens
 * the store at the caller's expected revision, passes that revision on to the handler it was
 * given, and builds the answer from the record that came back. A failing step returns its error at
 * once, so no answer is built unless the handler succeeded.
 */
#include "kiv-mcp/operations/record_tools.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/facade/store_facade.hpp"

namespace kiv::mcp::operations {
namespace {

using core::Json;

// The members every write answer carries besides its record.
Json written_json(uint64_t project_revision) {
  // All members but the revision are fixed, so this may be called only once the write has
  // succeeded.
  return Json{{"freshness_basis", "source_refresh"},
              {"ok", true},
              {"project_revision", project_revision},
              {"source_refresh_performed", true}};
}

}  // namespace

core::Result<hub::ToolResult> event_append(
    const std::filesystem::path& root, runtime::events::AppendEventInput a,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventAppend> handler) {
  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified));
  // An event given without a payload is passed on with an empty object, not null.
  KIV_TRY_ASSIGN(
      const store::events::EventRecord appended,
      handler(write.store, write.project.id, a.expected_revision,
              runtime::events::caller_event(a, a.payload ? std::move(*a.payload) : Json::object())));
  // The revision answered is the one in the stored event, not the one the caller expected.
  Json value = written_json(appended.project_revision);
  value["event"] = runtime::events::event_to_value(appended);
  return hub::ToolResult::of_object(std::move(value));
}

// Takes the input by value and moves its texts out. The branch comes from the separate parameter,
// because a.branch is only the caller's choice and has yet to be resolved.
store::evidence::EvidenceDraft evidence_draft(runtime::records::EvidenceAddInput a,
                                              std::optional<std::string> branch_id) {
  return {.external_key = std::move(a.external_key),
          .work_item_key = std::move(a.work),
          .evidence_type = std::move(a.evidence_type),
          .level = a.level,
          .summary = std::move(a.summary),
          .locator = std::move(a.locator),
          .sha256 = std::move(a.sha256),
          .source_sha = std::move(a.source_sha),
          .command = std::move(a.command),
          .scope = std::move(a.scope),
          .branch_id = std::move(branch_id),
          .verified_at = a.verified_at};
}

core::Result<hub::ToolResult> evidence_record(
    const std::filesystem::path& root, runtime::records::EvidenceAddInput a,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceAdd> handler) {
  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified));
  // Resolved while the input is still whole, since building the draft gives its members away.
  KIV_TRY_ASSIGN(std::optional<std::string> branch, runtime::select_branch(write, a.branch));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle handle,
                 runtime::facade::open_project_by_id(write.store, write.project.id));
  // Copied out first, so that nothing reads the input after it is moved into the draft.
  const uint64_t expected_revision = a.expected_revision;
  const store::evidence::EvidenceDraft draft = evidence_draft(std::move(a), std::move(branch));
  KIV_TRY_ASSIGN(const auto recorded, handler(handle, expected_revision, draft));
  // The handler returns the event and the evidence together: the revision and event id come from
  // the first, the evidence member from the second.
  Json value = written_json(recorded.event.project_revision);
  value["event_id"] = recorded.event.id;
  value["evidence"] = core::codec::to_json(recorded.value);
  value["validation_basis"] = "caller_supplied_bindings";
  return hub::ToolResult::of_object(std::move(value));
}

}  // namespace kiv::mcp::operations
