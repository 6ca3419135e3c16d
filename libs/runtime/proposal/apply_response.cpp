/*
 * Builds the answer of a proposal step and turns it into JSON. outcome_from_result fills what any
 * step knows: the proposal, its event and the result. A step that also writes a source sets the
 * write fields afterwards, and serialize_apply_response renders the finished answer.
 */
#include "runtime/proposal/apply_response.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "runtime/events/event_value.hpp"
#include "store/mutation/proposals.hpp"

namespace kiv::runtime::proposal {
namespace {

core::Json error_value(const core::Error& error) {
  core::ErrorReport report = core::render_report(error);
  return core::Json{{"code", std::move(report.code)},
                    {"message", std::move(report.message)},
                    {"details", report.details ? std::move(*report.details) : core::Json(nullptr)}};
}

// An absent record becomes null, so its key stays in the answer.
template <class T>
core::Json record_or_null(const std::optional<T>& value) {
  return value ? core::codec::to_json(*value) : core::Json(nullptr);
}

}  // namespace

ProposalApplyResponse outcome_from_result(store::mutation::MutationProposal proposal,
                                          store::events::EventRecord event, bool source_refresh_performed,
                                          std::optional<core::records::SourceCheck> source_check,
                                          const core::Status& result) {
  // The write fields keep their defaults here: no write performed, outcome "not_requested", no
  // attempt and no recovery directory.
  ProposalApplyResponse response;
  response.ok = result.has_value();
  response.code = result ? std::string(kRecordedCode) : std::string(result.error().code());
  // The revision is copied out before `event` is moved into the response two lines below.
  response.project_revision = event.project_revision;
  response.proposal = std::move(proposal);
  response.event = std::move(event);
  response.source_refresh_performed = source_refresh_performed;
  response.source_check = std::move(source_check);
  // The error is stored whole, so a caller can still act on its kind after the answer was printed.
  if (!result) response.error = result.error();
  return response;
}

core::Result<core::Json> serialize_apply_response(const ProposalApplyResponse& response) {
  core::Json value{
      {"apply_attempt", record_or_null(response.apply_attempt)},
      {"code", response.code},
      {"error", response.error ? error_value(*response.error) : core::Json(nullptr)},
      {"event", events::event_to_value(response.event)},
      {"ok", response.ok},
      {"project_revision", response.project_revision},
      {"proposal", store::mutation::proposal_to_json(response.proposal)},
      {"recovery_directory",
       response.recovery_directory ? core::Json(*response.recovery_directory) : core::Json(nullptr)},
      {"source_check", record_or_null(response.source_check)},
      {"source_refresh_performed", response.source_refresh_performed},
      {"source_write_performed",
       response.source_write_performed ? core::Json(*response.source_write_performed) : core::Json(nullptr)},
      {"write_outcome", response.write_outcome},
  };
  // Checked on the finished value, so a bad byte in any text of the proposal, event or error fails
  // the call instead of reaching the printed output.
  if (!core::json::texts_are_utf8(value))
    return core::fail(core::Error::json("JSON text is not valid UTF-8"));
  return value;
}

}  // namespace kiv::runtime::proposal
