// Appending an event of the caller's own type, as `kiv event append` and the
// event append tool both do: the branch resolved by its selector, the work
// item by its key, then the facade's append. A named branch is the caller's
// explicit choice, which the store checks against the session; without one
// the store takes the session's or the project's current branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/events/append_input.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::events {

struct CallerEvent {
  std::optional<std::string> work;     // a work item's key
  std::optional<std::string> session;  // ULID
  std::optional<std::string> branch;   // a branch's name or id; "main" the main line
  std::string event_type;
  std::optional<std::string> importance;  // none: the default importance
  std::string summary;
  core::Json payload = core::Json::object();
};

// The event a caller asked to append, with the payload it gave (the value, or the file's).
CallerEvent caller_event(const AppendEventInput& input, core::Json payload);

core::Result<store::events::EventRecord> append_caller_event(store::opening::StoreHandle& store,
                                                             const std::string& project_id,
                                                             uint64_t expected_revision, CallerEvent event);

}  // namespace kiv::runtime::events
