// Workstream records as the store keeps them: one workstream of a project's
// catalog and the catalog itself. A workstream's JSON form is the text stored
// in workstreams.payload_json; its reader refuses keys outside the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/errors.hpp"

namespace kiv::store {

enum class WorkstreamState : uint8_t { Active, Paused, Archived };

struct Workstream {
  std::string id;  // ULID text
  std::string project_id;
  std::string external_key;
  std::string title;
  WorkstreamState state = WorkstreamState::Active;
  uint64_t authority_version = 1;
  std::vector<std::string> goal_keys;
  std::vector<std::string> acceptance_contracts;

  bool operator==(const Workstream&) const = default;
};

struct WorkstreamCatalog {
  uint32_t version = 1;
  std::string project_id;
  std::optional<std::string> legacy_default;  // ULID text
  std::vector<Workstream> workstreams;
};

// "active", "paused", "archived".
std::string_view workstream_state_name(WorkstreamState state);

// Compact JSON with the fields in declared order: id, project_id, external_key,
// title, state, authority_version, goal_keys, acceptance_contracts.
std::string workstream_json_text(const Workstream& workstream);

// Reads a stored payload back; unknown keys, missing keys, words outside the
// state list and values of the wrong kind are refused with a Json error.
core::Result<Workstream> workstream_from_json_text(std::string_view text);

}  // namespace kiv::store

namespace kiv::core::codec {

template <>
struct EnumTraits<store::WorkstreamState> {
  static constexpr std::array<std::string_view, 3> names{"active", "paused", "archived"};
};

KIV_RECORD(store::Workstream);

}  // namespace kiv::core::codec
