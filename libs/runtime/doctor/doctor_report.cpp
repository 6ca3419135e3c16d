/*
 * Gives the doctor's report its encoded form and supplies the helpers that fill it. Findings are
 * appended to a report the caller owns, and a store repair becomes the tagged action a finding can
 * carry.
 */
#include "runtime/doctor/doctor_report.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/error_report.hpp"

namespace kiv::core::codec {

using runtime::doctor::RepairAction;
KIV_RECORD_LAYOUT(RepairAction::ExpireClaim, .fields = {field<&R::claim_id>()});
KIV_RECORD_LAYOUT(RepairAction::InterruptSession, .fields = {field<&R::session_id>()});
KIV_RECORD_LAYOUT(RepairAction::AbandonCheckpoint, .fields = {field<&R::attempt_id>()});
KIV_RECORD_LAYOUT(RepairAction::ClearInvalidBranch, .fields = {field<&R::branch_id>()});
KIV_RECORD_LAYOUT(RepairAction::RebindRoot, .fields = {field<&R::project_id>()});
// The names carry no types, so they pair with the alternatives by position; both lists must keep
// the same order.
KIV_TAGGED_LAYOUT(RepairAction, .tag = "kind",
                  .variants = {"expire_claim", "interrupt_session", "abandon_checkpoint",
                               "clear_invalid_branch", "rebind_root"});

KIV_RECORD_LAYOUT(runtime::doctor::DoctorFinding,
                  .fields = {field<&R::code>(), field<&R::severity>(), field<&R::object_kind>(),
                             field<&R::object_id>(), field<&R::message>(), field<&R::repair>()});

KIV_RECORD_LAYOUT(runtime::doctor::DoctorReport,
                  .fields = {flattened<&R::database>(), field<&R::database_ok>(), field<&R::read_only>(),
                             field<&R::source_refresh_performed>(), field<&R::project_id>(),
                             field<&R::project_revision>(), field<&R::observed_final_revision>(),
                             field<&R::checked_at>(), field<&R::findings>(), field<&R::sources_checked>(),
                             field<&R::artifacts_checked>(), field<&R::limitations>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::doctor {

// Carries the id over into the field its kind uses: InterruptSession with id X yields session_id
// X. No kind here maps to RebindRoot.
RepairAction repair_action(const store::runtime_state::RuntimeRepair& repair) {
  using store::runtime_state::RepairKind;
  switch (repair.kind) {
    case RepairKind::ExpireClaim:
      return {RepairAction::ExpireClaim{repair.id}};
    case RepairKind::InterruptSession:
      return {RepairAction::InterruptSession{repair.id}};
    case RepairKind::AbandonCheckpoint:
      return {RepairAction::AbandonCheckpoint{repair.id}};
    // Leaves the switch for the final return, so every path returns a value. A new kind needs its
    // own case, or it would come out as ClearInvalidBranch.
    case RepairKind::ClearInvalidBranch:
      break;
  }
  return {RepairAction::ClearInvalidBranch{repair.id}};
}

}  // namespace kiv::runtime::doctor

namespace kiv::runtime::doctor {

// Appends without checking for duplicates, so findings keep call order. The repair member is not
// set here; a caller that has one must add it to the new finding afterwards.
void add_finding(DoctorReport& report, std::string_view code, std::string_view severity,
                 std::string_view object_kind, std::string object_id, std::string message) {
  // The views are copied into owned strings, so they need to live only for the call.
  report.findings.push_back({.code = std::string(code),
                             .severity = std::string(severity),
                             .object_kind = std::string(object_kind),
                             .object_id = std::move(object_id),
                             .message = std::move(message)});
}

std::string fingerprint_changed_message(std::string_view observed, std::string_view indexed) {
  return fmt::format("Observed {}; indexed {}. Retained projection was not changed; reindex required.",
                     observed, indexed);
}

// Keeps just the message of the rendered report and drops the rest.
std::string error_message(const core::Error& error) {
  return core::render_report(error).message;
}

}  // namespace kiv::runtime::doctor
