#include "core/workstream/workstream_records.hpp"

#include "core/json/reader.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<Workstream>& record_spec<Workstream>() {
  static const RecordSpec<Workstream> spec{
      .name = "Workstream",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&Workstream::id, AsUlid>("id"),
              field<&Workstream::project_id>("project_id"),
              field<&Workstream::external_key>("external_key"),
              field<&Workstream::title>("title"),
              field<&Workstream::state>("state"),
              field<&Workstream::authority_version>("authority_version"),
              field<&Workstream::goal_keys>("goal_keys"),
              field<&Workstream::acceptance_contracts>("acceptance_contracts"),
          },
  };
  return spec;
}

template <>
const RecordSpec<WorkstreamMove>& record_spec<WorkstreamMove>() {
  static const RecordSpec<WorkstreamMove> spec{
      .name = "WorkstreamMove",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&WorkstreamMove::work_item_id>("work_item_id"),
              field<&WorkstreamMove::from, AsUlid>("from"),
              field<&WorkstreamMove::to, AsUlid>("to"),
              field<&WorkstreamMove::expected_ownership_revision>("expected_ownership_revision"),
          },
  };
  return spec;
}

template <>
const RecordSpec<SessionWorkstream>& record_spec<SessionWorkstream>() {
  static const RecordSpec<SessionWorkstream> spec{
      .name = "SessionWorkstream",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&SessionWorkstream::project_id>("project_id"),
              field<&SessionWorkstream::session_id>("session_id"),
              field<&SessionWorkstream::work_item_id>("work_item_id"),
              field<&SessionWorkstream::workstream_id, AsUlid>("workstream_id"),
              field<&SessionWorkstream::ownership_revision>("ownership_revision"),
              field<&SessionWorkstream::authority_version>("authority_version"),
          },
      // Every position is occupied in the array form, null standing for none.
      .min_elements = 6,
  };
  return spec;
}

template <>
const RecordSpec<WorkstreamCatalog>& record_spec<WorkstreamCatalog>() {
  static const RecordSpec<WorkstreamCatalog> spec{
      .name = "WorkstreamCatalog",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&WorkstreamCatalog::version>("version"),
              field<&WorkstreamCatalog::project_id>("project_id"),
              field<&WorkstreamCatalog::legacy_default, AsUlid>("legacy_default"),
              field<&WorkstreamCatalog::workstreams>("workstreams"),
          },
  };
  return spec;
}

template <>
const RecordSpec<WorkstreamOwnership>& record_spec<WorkstreamOwnership>() {
  static const RecordSpec<WorkstreamOwnership> spec{
      .name = "WorkstreamOwnership",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&WorkstreamOwnership::workstream_id, AsUlid>("workstream_id"),
              field<&WorkstreamOwnership::project_id>("project_id"),
              field<&WorkstreamOwnership::work_item_id>("work_item_id"),
          },
  };
  return spec;
}

Result<Workstream> workstream_from_json(const Json& v) { return read<Workstream>(v); }
Result<Workstream> workstream_from_text(std::string_view text) {
  KIV_TRY_ASSIGN(Json v, json::parse(text, {.duplicates = json::DuplicateKeys::Refuse}));
  return read<Workstream>(v);
}
Result<WorkstreamMove> workstream_move_from_json(const Json& v) { return read<WorkstreamMove>(v); }
Result<std::vector<WorkstreamMove>> workstream_moves_from_json(const Json& v) {
  return read<std::vector<WorkstreamMove>>(v);
}
Result<SessionWorkstream> session_workstream_from_json(const Json& v) { return read<SessionWorkstream>(v); }
Json workstream_to_json(const Workstream& w) { return to_json(w); }
std::string workstream_to_json_text(const Workstream& w) { return to_text(w); }
Json workstream_move_to_json(const WorkstreamMove& m) { return to_json(m); }
Json session_workstream_to_json(const SessionWorkstream& s) { return to_json(s); }

}  // namespace kiv::core::codec
