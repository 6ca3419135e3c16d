// The one write discipline of the store.
//
// Every change is one transaction: check the event, BEGIN IMMEDIATE, read the
// project revision and compare it with the caller's expected revision, run the
// operation's own statements (the inner step), check the event's bindings,
// advance the revision by exactly one with a compare-and-set, append the event
// stamped with the new revision, COMMIT. Any failure rolls everything back:
// no inner change, no revision change, no event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::events {

// The inner step's result together with the event as written.
template <class T>
struct WriteResult {
  T value;
  EventRecord event;
};
template <>
struct WriteResult<void> {
  EventRecord event;
};

namespace detail {

// A non-owning reference to the inner step, so the discipline itself is compiled once.
class InnerRef {
 public:
  template <class F>
  explicit InnerRef(F& f)
      : object_(&f), call_([](void* o, sqlite::Connection& c, uint64_t r, NewEvent& e) -> core::Status {
          return (*static_cast<F*>(o))(c, r, e);
        }) {}
  core::Status operator()(sqlite::Connection& c, uint64_t r, NewEvent& e) const {
    return call_(object_, c, r, e);
  }

 private:
  void* object_;
  core::Status (*call_)(void*, sqlite::Connection&, uint64_t, NewEvent&);
};

core::Result<EventRecord> write_event_transaction_impl(sqlite::Connection& connection,
                                                       const std::string& project_id,
                                                       uint64_t expected_revision, NewEvent event,
                                                       InnerRef inner);

}  // namespace detail

// Runs the discipline on `connection`. `inner(connection, new_revision, event)`
// returns core::Result<T> (or core::Status) and may complete the event.
template <class Inner>
auto write_event_transaction(sqlite::Connection& connection, const std::string& project_id,
                             uint64_t expected_revision, NewEvent event, Inner&& inner) {
  using InnerResult = std::invoke_result_t<Inner&, sqlite::Connection&, uint64_t, NewEvent&>;
  using T = typename InnerResult::value_type;
  if constexpr (std::is_void_v<T>) {
    auto step = [&](sqlite::Connection& c, uint64_t r, NewEvent& e) -> core::Status {
      return inner(c, r, e);
    };
    auto event_record = detail::write_event_transaction_impl(connection, project_id, expected_revision,
                                                             std::move(event), detail::InnerRef(step));
    if (!event_record) return core::Result<WriteResult<void>>(std::unexpect, std::move(event_record).error());
    return core::Result<WriteResult<void>>(WriteResult<void>{std::move(*event_record)});
  } else {
    std::optional<T> value;
    auto step = [&](sqlite::Connection& c, uint64_t r, NewEvent& e) -> core::Status {
      auto result = inner(c, r, e);
      if (!result) return core::fail(std::move(result).error());
      value.emplace(std::move(*result));
      return {};
    };
    auto event_record = detail::write_event_transaction_impl(connection, project_id, expected_revision,
                                                             std::move(event), detail::InnerRef(step));
    if (!event_record) return core::Result<WriteResult<T>>(std::unexpect, std::move(event_record).error());
    return core::Result<WriteResult<T>>(WriteResult<T>{std::move(*value), std::move(*event_record)});
  }
}

// The operation the handle's run belongs to, for an event of its project that names none itself.
void take_mcp_operation(const opening::StoreHandle& store, const std::string& project_id, NewEvent& event);

// The discipline on a store opened for writing; the event carries the
// handle's MCP operation, when it has one for the project.
template <class Inner>
auto run_write_transaction(opening::StoreHandle& store, const std::string& project_id,
                           uint64_t expected_revision, NewEvent event, Inner&& inner) {
  take_mcp_operation(store, project_id, event);
  return write_event_transaction(store.connection, project_id, expected_revision, std::move(event),
                                 std::forward<Inner>(inner));
}

// The event pre-check made before the transaction begins.
core::Status check_new_event_shape(const NewEvent& event);
inline constexpr std::string_view kEventFormRule =
    "event requires a type, object payload and valid importance";

}  // namespace kiv::store::events
