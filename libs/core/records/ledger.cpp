#include "core/records/ledger.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<SourceRef>& record_spec<SourceRef>() {
  static const RecordSpec<SourceRef> spec{
      .name = "SourceRef",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&SourceRef::source_id, AsUlid>("source_id"),
              field<&SourceRef::locator>("locator"),
              field<&SourceRef::source_revision>("source_revision"),
              field<&SourceRef::source_fingerprint>("source_fingerprint"),
              field<&SourceRef::pointer>("pointer"),
              field<&SourceRef::start_line>("start_line"),
              field<&SourceRef::end_line>("end_line"),
              field<&SourceRef::section_fingerprint>("section_fingerprint"),
          },
      .min_elements = 7,
  };
  return spec;
}

template <>
const RecordSpec<ProjectionMeta>& record_spec<ProjectionMeta>() {
  static const RecordSpec<ProjectionMeta> spec{
      .name = "ProjectionMeta",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&ProjectionMeta::id, AsUlid>("id"),
              field<&ProjectionMeta::external_key>("external_key"),
              field<&ProjectionMeta::revision>("revision"),
              field<&ProjectionMeta::source_ref>("source_ref"),
          },
  };
  return spec;
}

template <>
const RecordSpec<Evidence>& record_spec<Evidence>() {
  static const RecordSpec<Evidence> spec{
      .name = "Evidence",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&Evidence::id, AsUlid>("id"),
              field<&Evidence::project_id, AsUlid>("project_id"),
              field<&Evidence::work_item_id, AsUlid>("work_item_id"),
              field<&Evidence::external_key>("external_key"),
              field<&Evidence::evidence_type>("evidence_type"),
              field<&Evidence::level>("level"),
              field<&Evidence::summary>("summary"),
              field<&Evidence::locator>("locator"),
              field<&Evidence::sha256>("sha256"),
              field<&Evidence::source_sha>("source_sha"),
              field<&Evidence::command>("command"),
              field<&Evidence::scope>("scope"),
              field<&Evidence::source_ref>("source_ref"),
              field<&Evidence::branch_id, AsUlid>("branch_id"),
              field<&Evidence::revision>("revision"),
              field<&Evidence::verified_at>("verified_at"),
          },
  };
  return spec;
}

Result<SourceRef> source_ref_from_json(const Json& v) { return read<SourceRef>(v); }
Json source_ref_to_json(const SourceRef& r) { return to_json(r); }
std::string source_ref_to_json_text(const SourceRef& r) { return to_text(r); }
Result<ProjectionMeta> projection_meta_from_json(const Json& v) { return read<ProjectionMeta>(v); }
Json projection_meta_to_json(const ProjectionMeta& m) { return to_json(m); }
std::string projection_meta_to_json_text(const ProjectionMeta& m) { return to_text(m); }
Result<Evidence> evidence_from_json(const Json& v) { return read<Evidence>(v); }
Result<std::vector<Evidence>> evidence_list_from_json(const Json& v) { return read<std::vector<Evidence>>(v); }
Json evidence_to_json(const Evidence& e) { return to_json(e); }
std::string evidence_to_json_text(const Evidence& e) { return to_text(e); }

Result<WorkStatus> work_status_from_json(const Json& v) { return read_enum<WorkStatus>(v); }
Result<EvidenceLevel> evidence_level_from_json(const Json& v) { return read_enum<EvidenceLevel>(v); }
Result<EntityKind> entity_kind_from_json(const Json& v) { return read_enum<EntityKind>(v); }
Result<WorkAction> work_action_from_json(const Json& v) { return read_enum<WorkAction>(v); }
Json work_status_to_json(WorkStatus s) { return Json(std::string(enum_name(s))); }
Json evidence_level_to_json(EvidenceLevel l) { return Json(std::string(enum_name(l))); }
Json entity_kind_to_json(EntityKind k) { return Json(std::string(enum_name(k))); }
Json work_action_to_json(WorkAction a) { return Json(std::string(enum_name(a))); }
void work_status_to_json_text(std::string& out, WorkStatus s) { json::append_quoted(out, enum_name(s)); }
void evidence_level_to_json_text(std::string& out, EvidenceLevel l) { json::append_quoted(out, enum_name(l)); }
void entity_kind_to_json_text(std::string& out, EntityKind k) { json::append_quoted(out, enum_name(k)); }

}  // namespace kiv::core::codec

namespace kiv::core::work_action {

WorkStatus work_status_from_name(std::string_view name) {
  auto s = codec::enum_from_name<WorkStatus>(name);
  if (!s || *s == WorkStatus::Unknown) return WorkStatus::Unknown;
  return *s;
}

}  // namespace kiv::core::work_action
