// The mutation request and the records it carries: the indexed target it
// changes and the host edit binding of a change saved through an agent host.
// A stored proposal keeps the request's JSON form unchanged as its immutable
// binding; the work-action binding is core/work_action.hpp's, the host actor
// core/records/host_actor.hpp's, the write plan core/mutation/write_plan.hpp's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/records/host_actor.hpp"
#include "core/records/ledger.hpp"
#include "core/work_action.hpp"

namespace kiv::core {

// What a host edit does: edit fields, declare a draft planned, or confirm an
// ordinary completion.
enum class HostEditAction : uint8_t { Fields, ActivateDraft, ConfirmOrdinary };

struct HostEditBinding {
  uint32_t version = 0;
  std::string request_key;   // the host's idempotency key
  std::string request_hash;  // 64 hex digits, no prefix
  HostActor actor;
  HostEditAction action = HostEditAction::Fields;
  bool operator==(const HostEditBinding&) const = default;
};

// The indexed record a request changes.
struct MutationTarget {
  EntityKind kind = EntityKind::Goal;
  ProjectionMeta meta;
  bool operator==(const MutationTarget&) const = default;
};

// A mutation request.
struct MutationPatch {
  uint32_t version = 0;
  MutationTarget target;
  Json source_config;  // the source mapping's configuration; an object when valid
  std::string intent;
  Json changes;  // field name -> new value; a nonempty object when valid
  std::optional<WorkActionBinding> work_action;
  std::optional<HostEditBinding> host_edit;
  bool operator==(const MutationPatch& o) const {
    return version == o.version && target == o.target && json::json_equal(source_config, o.source_config) &&
           intent == o.intent && json::json_equal(changes, o.changes) && work_action == o.work_action &&
           host_edit == o.host_edit;
  }
};

}  // namespace kiv::core

namespace kiv::core::codec {

template <>
struct EnumTraits<HostEditAction> {
  static constexpr std::array<std::string_view, 3> names{"fields", "activate_draft", "confirm_ordinary"};
};

KIV_RECORD(HostEditBinding);
KIV_RECORD(MutationTarget);
KIV_RECORD(MutationPatch);

// Readers: an array by the positional form, an object by the keyed form.
// Optional trailing members (`work_action`, `host_edit`) may be left off an
// array or given as null; every member outside a record's fields is refused,
// except inside the target's `meta`.
Result<MutationPatch> mutation_patch_from_json(const Json& value);
Result<MutationTarget> mutation_target_from_json(const Json& value);
Result<HostEditBinding> host_edit_binding_from_json(const Json& value);
// Null reads as no host edit.
Result<std::optional<HostEditBinding>> optional_host_edit_binding_from_json(const Json& value);
Result<HostEditAction> host_edit_action_from_json(const Json& value);

// Values (object members in key order).
Json mutation_patch_to_value(const MutationPatch& patch);
Json mutation_target_to_value(const MutationTarget& target);
Json host_edit_binding_to_value(const HostEditBinding& binding);
Json host_edit_action_to_value(HostEditAction action);

// Compact text in declaration order, absent optional members left out: the
// bytes a proposal's size bound measures.
std::string write_mutation_patch(const MutationPatch& patch);
std::string write_mutation_target(const MutationTarget& target);
std::string write_host_edit_binding(const HostEditBinding& binding);
std::string write_host_actor(const HostActor& actor);

}  // namespace kiv::core::codec
