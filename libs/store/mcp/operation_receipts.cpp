/*
 * Keeps the receipts of MCP requests as events, and reads them back by client and request id.
 * Starting and finishing share write_receipt, which reads the current receipt inside the write
 * transaction and lets a callback refuse or build the next one. An outcome therefore needs a
 * started receipt in the log and continues from it. A receipt is not updated in place: each step
 * adds an event with the whole operation, and the newest one counts.
 */
#include "store/mcp/operation_receipts.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/event_lookup.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::store::mcp {
namespace {

using core::Json;
using core::session::McpOperation;

// The three event types are searched as one sequence, so an outcome hides its start: with a start
// at revision 7 and a finish at 9, the receipt from 9 is returned. The id settles a tie in
// revision.
constexpr std::string_view kReceiptLookup =
    "SELECT json_extract(payload_json,'$.operation') FROM events WHERE project_id=?1 AND event_type IN "
    "('mcp.operation_started','mcp.operation_finished','mcp.operation_recovered') AND "
    "json_extract(payload_json,'$.operation.client')=?2 AND "
    "json_extract(payload_json,'$.operation.request_id')=?3 "
    "ORDER BY project_revision DESC,id DESC LIMIT 1";
// This matches the top-level `mcp_operation_id`, not the id inside `operation`, so holding a
// receipt of the operation is not enough for an event to be listed.
constexpr std::string_view kOperationEvents =
    "SELECT id FROM events WHERE project_id=?1 AND json_extract(payload_json,'$.mcp_operation_id')=?2 ORDER "
    "BY "
    "project_revision,id LIMIT ?3";
// Shared by finished and recovered outcomes, which the event type and the receipt's status tell
// apart.
constexpr std::string_view kOutcomeSummary = "Recorded an MCP operation outcome";

// The limit counts bytes, not characters: 65 characters of two bytes each make 130 and do not fit
// in 128.
bool fits(const std::string& text, size_t max) {
  return !core::text::is_blank(text) && text.size() <= max;
}

// One error serves all parts of the identity, so a caller cannot tell from it which part was
// refused.
core::Error invalid_identity() {
  return core::Error::invalid_input(std::string(kInvalidRequestIdentity));
}

core::Error has_outcome() {
  return core::Error::source_conflict("MCP request already has an outcome; query its receipt");
}

// One receipt write: inside the write transaction, the identity's current
// receipt is read and `next` turns it into the receipt this event carries
// (or refuses); the event names no work item, session or branch, and gets
// the same binding check every write makes.
template <class Next>
core::Result<ReceiptWrite> write_receipt(opening::StoreHandle& store, const std::string& project_id,
                                         uint64_t expected_revision, events::NewEvent event,
                                         const std::string& client, const std::string& request_id,
                                         Next&& next) {
  // Reading the receipt inside the callback ties the decision of `next` to the very state the
  // event is added to. Read earlier, it could be out of date by the time of the write.
  KIV_TRY_ASSIGN(
      auto written,
      events::run_write_transaction(
          store, project_id, expected_revision, std::move(event),
          [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Result<McpOperation> {
            KIV_TRY_ASSIGN(std::optional<McpOperation> current,
                           read_operation_receipt(c, project_id, client, request_id));
            KIV_TRY_ASSIGN(McpOperation receipt, next(std::move(current), revision));
            // The lookup reads `$.operation` and its `client` and `request_id`, so these names
            // must stay in step with the SQL above. The payload is set before the binding check,
            // which receives the finished event.
            e.payload = Json{{"operation", core::codec::to_json(receipt)}};
            KIV_TRY(events::check_event_binding(c, project_id, e, true));
            return receipt;
          }));
  return ReceiptWrite{std::move(written.value), std::move(written.event)};
}

}  // namespace

core::Result<ReceiptWrite> record_operation_started(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const std::string& client, const std::string& request_id,
                                                    const std::string& tool, const std::string& fingerprint) {
  // These checks come before the transaction, so a refused identity leaves the revision alone. The
  // tool name is checked for length only.
  if (!fits(client, kMaxReceiptClientBytes) || !fits(request_id, kMaxReceiptRequestIdBytes) ||
      tool.size() > kMaxReceiptToolBytes || !core::hash::is_sha256_hex(fingerprint))
    return core::fail(invalid_identity());
  events::NewEvent event = events::new_event(
      "mcp.operation_started", "Started an identified MCP operation; inspect its final receipt");
  return write_receipt(
      store, project_id, expected_revision, std::move(event), client, request_id,
      [&](std::optional<McpOperation> current, uint64_t revision) -> core::Result<McpOperation> {
        // A receipt in whatever status blocks the identity, even if the tool or fingerprint
        // differs now: within a project, a client can start a request id once.
        if (current)
          return core::fail(core::Error::source_conflict("MCP request already exists; query its receipt"));
        // The receipt keeps both revisions: a start that expects 20 stores 20 as expected_revision
        // and 21, the revision of its own event, as started_revision.
        return McpOperation{.id = core::ulid::generate_now(),
                            .client = client,
                            .request_id = request_id,
                            .tool = tool,
                            .fingerprint = fingerprint,
                            .expected_revision = expected_revision,
                            .started_revision = revision,
                            .status = std::string(kStarted)};
      });
}

core::Result<ReceiptWrite> record_operation_outcome(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const McpOperation& started, Json result, bool is_error,
                                                    bool recovered) {
  // The result is measured as the caller gave it; the revision members added below do not count
  // towards the limit.
  if (core::json::compact_size(result) > kMaxReceiptResultBytes)
    return core::fail(core::Error::invalid_input("MCP result receipt exceeds 8 MiB"));
  events::NewEvent event = events::new_event(recovered ? "mcp.operation_recovered" : "mcp.operation_finished",
                                             std::string(kOutcomeSummary));
  return write_receipt(
      store, project_id, expected_revision, std::move(event), started.client, started.request_id,
      [&](std::optional<McpOperation> current, uint64_t revision) -> core::Result<McpOperation> {
        if (!current) return core::fail(core::Error::not_found("MCP request"));
        // The id check keeps an outcome from landing on a different operation, and the status
        // check lets one outcome through. Both look at the receipt from the log, so an old copy in
        // `started` cannot reopen a finished request.
        if (current->id != started.id || current->status != kStarted) return core::fail(has_outcome());
        // The old value must be saved before it is overwritten: a result with revision 12,
        // recorded at 22, ends with domain_project_revision 12 and project_revision 22. In the
        // other order both would be 22. A result that is not an object is stored unchanged.
        if (result.is_object()) {
          auto domain = result.find("project_revision");
          if (domain != result.end()) result["domain_project_revision"] = Json(*domain);
          result["project_revision"] = revision;
        }
        // Building on the logged receipt carries over its tool, fingerprint and revisions;
        // `started` supplies only the identity and the id to compare.
        McpOperation stored = std::move(*current);
        stored.status = std::string(recovered ? kRecovered : kFinished);
        stored.result = std::move(result);
        stored.is_error = is_error;
        return stored;
      });
}

core::Result<std::optional<McpOperation>> read_operation_receipt(sqlite::Connection& connection,
                                                                 const std::string& project_id,
                                                                 const std::string& client,
                                                                 const std::string& request_id) {
  // The outer optional is empty when no row matches, the inner one when the row yields SQL NULL.
  // Both count as no receipt.
  KIV_TRY_ASSIGN(std::optional<std::optional<std::string>> text,
                 connection.query_optional_value<std::optional<std::string>>(kReceiptLookup, project_id,
                                                                             client, request_id));
  if (!text || !*text) return std::optional<McpOperation>{};
  // A receipt that cannot be read is an error and not an absence, because an absence would let
  // record_operation_started accept the same request again.
  core::Result<McpOperation> read = core::codec::read_text<McpOperation>(**text);
  if (!read || !core::ulid::is_valid(read->id))
    return core::fail(core::Error::storage("invalid MCP operation receipt"));
  return std::optional<McpOperation>(std::move(*read));
}

core::Result<std::vector<events::EventRecord>> list_operation_events(sqlite::Connection& connection,
                                                                     const std::string& project_id,
                                                                     const std::string& operation_id,
                                                                     uint64_t limit) {
  // Zero is refused, not taken as "no limit". The upper bound also means the cast to a signed
  // integer below cannot overflow.
  if (limit < 1 || limit > kMaxOperationEvents)
    return core::fail(core::Error::invalid_input("operation event limit must be 1..1000"));
  // Ids are gathered first so that the listing statement is gone before get_event runs its own
  // lookups on the connection.
  std::vector<std::string> ids;
  {
    KIV_TRY_ASSIGN(sqlite::Statement listed,
                   connection.query(kOperationEvents, project_id, operation_id, static_cast<int64_t>(limit)));
    while (true) {
      KIV_TRY_ASSIGN(const bool row, listed.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, listed.get<std::string>(0));
      ids.push_back(std::move(id));
    }
  }
  std::vector<events::EventRecord> out;
  out.reserve(ids.size());
  // An event that cannot be loaded fails the whole call, so a caller does not receive a list with
  // silent gaps.
  for (const std::string& id : ids) {
    KIV_TRY_ASSIGN(events::EventRecord event, events::get_event(connection, project_id, id));
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace kiv::store::mcp
