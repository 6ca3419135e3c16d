// The mutation request and the records it carries: the indexed target it
// changes and the host edit binding of a change saved through an agent host.
// A stored proposal keeps the request's JSON form unchanged as its immutable
// binding; the work-action binding is core/work_action/work_action.hpp's, the host actor
// core/host_actor.hpp's, the write plan core/mutation/write_plan.hpp's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/host_actor.hpp"
#include "core/ledger.hpp"
#include "core/work_action/work_action.hpp"

namespace kiv::core::mutation {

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
  std::optional<work_action::WorkActionBinding> work_action;
  std::optional<HostEditBinding> host_edit;
  bool operator==(const MutationPatch& o) const {
    return version == o.version && target == o.target && json::json_equal(source_config, o.source_config) &&
           intent == o.intent && json::json_equal(changes, o.changes) && work_action == o.work_action &&
           host_edit == o.host_edit;
  }
};

}  // namespace kiv::core::mutation

namespace kiv::core::codec {

KIV_ENUM(mutation::HostEditAction, "fields", "activate_draft", "confirm_ordinary");

KIV_RECORD(mutation::HostEditBinding);
KIV_RECORD(mutation::MutationTarget);
KIV_RECORD(mutation::MutationPatch);

// Readers: an array by the positional form, an object by the keyed form.
// Optional trailing members (`work_action`, `host_edit`) may be left off an
// array or given as null; every member outside a record's fields is refused,
// except inside the target's `meta`.

}  // namespace kiv::core::codec
