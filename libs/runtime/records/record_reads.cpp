/*
 * Lays out the evidence inputs as records and reads one evidence or one decision of an opened
 * project. An evidence is found first, then its currency is assessed, and its report file is read
 * last and only on request. Both reads take the connection and the project id from the caller's
 * opened read, so they open nothing themselves and look only within that project.
 */
#include "runtime/records/record_reads.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/evidence/evidence_store.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::records::EvidenceShowInput,
                  .fields = {field<&R::id>(), field<&R::source_sha>(), field<&R::content>().defaulted(),
                             field<&R::max_bytes>().defaulted()});

// The evidence add tool's order; the draft file is the command line's own, and every evidence field but the
// revision the tool's.
KIV_RECORD_LAYOUT(
    runtime::records::EvidenceAddInput,
    .fields = {
        field<&R::expected_revision>(), field<&R::external_key>().defaulted().tool_only().tool_required(),
        field<&R::work>().tool_only(), field<&R::evidence_type>().defaulted().tool_only().tool_required(),
        field<&R::level>().defaulted().tool_only().tool_required(),
        field<&R::summary>().defaulted().tool_only().tool_required(),
        field<&R::locator>().defaulted().tool_only().tool_required(), field<&R::sha256>().tool_only(),
        field<&R::source_sha>().tool_only(), field<&R::command>().tool_only(),
        field<&R::scope>().defaulted().tool_only().tool_required(), field<&R::branch>().tool_only(),
        field<&R::verified_at>().tool_only(), field<&R::input>().defaulted().command_line_only()});
}  // namespace kiv::core::codec

namespace kiv::runtime::records {

core::Result<ShownEvidence> show_evidence(const OpenedRead& read, const EvidenceShowInput& input) {
  const std::string& project_id = read.project.id;
  KIV_TRY_ASSIGN(const store::evidence::VisibleEvidence found,
                 store::evidence::find_visible_evidence(read.store.connection, project_id, input.id));
  // Stays empty for an evidence without a source, so the assessment can tell that case from a
  // source of some known freshness.
  std::optional<core::SourceFreshness> freshness;
  if (found.source) freshness = found.source->freshness;
  ShownEvidence shown{.currency = core::query::assess_evidence_currency(
                          found.evidence, freshness, input.source_sha, read.project.current_branch_id)};
  if (input.content) {
    // Refers into `shown` rather than to a copy; it stays valid because only `shown.content` is
    // assigned afterwards.
    const core::Evidence& evidence = shown.currency.evidence;
    // The one place where `max_bytes` counts: without `content` no file is read and the limit is
    // not looked at. The locator and the digest come from the evidence, not from the caller.
    KIV_TRY_ASSIGN(std::string content,
                   artifact::verify_registered_file(read.store, project_id, evidence.locator, std::nullopt,
                                                    evidence.sha256, input.max_bytes));
    // Looked at only after the verification, so an error about the file itself is reported before
    // one about its encoding.
    if (!core::text::is_valid_utf8(content))
      return core::fail(core::Error::unsupported_op(
          "evidence report is not UTF-8 text; use the locator for binary content"));
    shown.content = std::move(content);
  }
  return shown;
}

// The reference is handed on as given; telling a key from an id is left to the store.
core::Result<store::projection::ProjectedRow<core::Decision>> find_decision(const OpenedRead& read,
                                                                            const std::string& reference) {
  return store::evidence::find_decision_key(read.store.connection, read.project.id, reference);
}

}  // namespace kiv::runtime::records
