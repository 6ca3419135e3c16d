/*
 * Lists, for SourceRef, ProjectionMeta and Evidence, the fields their record layouts cover, and
 * turns a status name into a WorkStatus. The source_ref field of the latter two holds a SourceRef,
 * so a change to the SourceRef layout reaches them too.
 */
#include "core/records/ledger.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(SourceRef, .unknown = Unknown::Skip, .min_elements = 7,
                  .fields = {field<&SourceRef::source_id, AsUlid>(), field<&SourceRef::locator>(),
                             field<&SourceRef::source_revision>(), field<&SourceRef::source_fingerprint>(),
                             field<&SourceRef::pointer>(), field<&SourceRef::start_line>(),
                             field<&SourceRef::end_line>(), field<&SourceRef::section_fingerprint>()});

KIV_RECORD_LAYOUT(ProjectionMeta, .unknown = Unknown::Skip,
                  .fields = {field<&ProjectionMeta::id, AsUlid>(), field<&ProjectionMeta::external_key>(),
                             field<&ProjectionMeta::revision>(), field<&ProjectionMeta::source_ref>()});

// Three ids are bound with AsUlid: project_id is a plain string, while work_item_id and branch_id
// are optionals that may be absent.
KIV_RECORD_LAYOUT(Evidence, .unknown = Unknown::Skip,
                  .fields = {field<&Evidence::id, AsUlid>(), field<&Evidence::project_id, AsUlid>(),
                             field<&Evidence::work_item_id, AsUlid>(), field<&Evidence::external_key>(),
                             field<&Evidence::evidence_type>(), field<&Evidence::level>(),
                             field<&Evidence::summary>(), field<&Evidence::locator>(),
                             field<&Evidence::sha256>(), field<&Evidence::source_sha>(),
                             field<&Evidence::command>(), field<&Evidence::scope>(),
                             field<&Evidence::source_ref>(), field<&Evidence::branch_id, AsUlid>(),
                             field<&Evidence::revision>(), field<&Evidence::verified_at>()});

}  // namespace kiv::core::codec

namespace kiv::core::work_action {

WorkStatus work_status_from_name(std::string_view name) {
  auto s = codec::enum_from_name<WorkStatus>(name);
  // The emptiness test stands first so that a failed lookup is never dereferenced. Both "unknown"
  // and an unlisted text such as "paused" give Unknown, so a caller cannot tell them apart;
  // "in_progress" gives InProgress.
  if (!s || *s == WorkStatus::Unknown) return WorkStatus::Unknown;
  return *s;
}

}  // namespace kiv::core::work_action
