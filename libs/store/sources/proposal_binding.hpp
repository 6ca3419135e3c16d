// A proposal binds the version of its source it was made from: the source's
// id, revision, locator and bytes (the `source_ref` of its request's target). When the store records that
// same version anew, the open proposals made on it (draft, ready or approved) follow it: a re-projection of
// bytes that did not change, and a rebind of the project folder, which only moves where the bytes lie, change
// nothing the proposal was made from.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sources {

// Inside the caller's write transaction: the open proposals of `source_id`
// bound to `from_revision` and to the bytes `fingerprint` are bound to
// `to_revision`.
core::Status carry_open_proposals(sqlite::Connection& connection, std::string_view project_id,
                                  std::string_view source_id, uint64_t from_revision, uint64_t to_revision,
                                  std::string_view fingerprint);

// Inside the caller's write transaction, before the rebind moves the
// sources: every open proposal of the project whose bound locator lies below
// `from_url_prefix` has it, and a target key below it, moved below
// `to_url_prefix`, as the rebind moves its source's; one bound to its
// source's current revision is bound to the next, which the rebind gives it.
core::Status move_open_proposals(sqlite::Connection& connection, std::string_view project_id,
                                 std::string_view from_url_prefix, std::string_view to_url_prefix);

}  // namespace kiv::store::sources
