/*
 * Defines the JSON form of a workstream in one record spec and converts workstreams to and from
 * that text. Reading parses the text first and then checks the value against the spec, so
 * malformed JSON fails before a field is looked at.
 */
#include "store/workstream/workstream.hpp"

#include "core/json/reader.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<store::Workstream>& record_spec<store::Workstream>() {
  using store::Workstream;
  // The quoted names are the keys of payloads already stored. Since unknown keys are refused,
  // renaming or removing one makes the existing rows unreadable. The id alone is read through
  // AsUlid.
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

}  // namespace kiv::core::codec

namespace kiv::store {

std::string_view workstream_state_name(WorkstreamState state) { return core::codec::enum_name(state); }

std::string workstream_json_text(const Workstream& workstream) { return core::codec::to_text(workstream); }

core::Result<Workstream> workstream_from_json_text(std::string_view text) {
  KIV_TRY_ASSIGN(core::Json value, core::json::parse(text));
  return core::codec::read<Workstream>(value);
}

}  // namespace kiv::store
