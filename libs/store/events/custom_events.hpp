// Appending an event of a caller's own type (the `event append` command and
// the MCP event tool), under the ordinary write discipline.
#pragma once

#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::events {

// The caller's explicit choice of branch: none given, explicitly no branch
// (the baseline), or explicitly one branch.
struct BranchSelection {
  enum class Kind { NotGiven, NoBranch, Branch };
  Kind kind = Kind::NotGiven;
  std::string branch_id;

  static BranchSelection not_given() { return {}; }
  static BranchSelection no_branch() { return {Kind::NoBranch, {}}; }
  static BranchSelection branch(std::string id) { return {Kind::Branch, id}; }
};

// The inner step of a custom append: reserved key and types, the strict
// session binding, the explicit branch, the payload rules and the object ids.
inline constexpr std::string_view kReservedCorrelationRule =
    "MCP operation correlation is reserved for the runtime";
inline constexpr std::string_view kReservedTypeRule =
    "runtime event type is reserved; use the corresponding domain operation";
core::Status validate_custom_event(sqlite::Connection& connection, const std::string& project_id,
                                   const BranchSelection& selection, NewEvent& event);

core::Result<EventRecord> append_custom_event(opening::StoreHandle& store, const std::string& project_id,
                                              uint64_t expected_revision, NewEvent event);

// The branch the event carries (or its absence) is taken as the caller's explicit selection.
core::Result<EventRecord> append_custom_event_with_branch(opening::StoreHandle& store,
                                                          const std::string& project_id,
                                                          uint64_t expected_revision, NewEvent event);

}  // namespace kiv::store::events
