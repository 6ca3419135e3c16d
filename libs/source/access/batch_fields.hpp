// The work record fields that a ledger batch may write: ordinary descriptive
// fields only, never identity (id, external_key), lifecycle (status) or
// verification fields, which have their own guarded paths.
#pragma once

#include <array>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::source::access {

inline constexpr std::array<std::string_view, 17> kBatchWritableFields = {
    "kind",       "tags",        "goal",         "goals",        "title",          "score",
    "paths",      "summary",     "priority",     "required",     "milestone",      "acceptance",
    "depends_on", "next_action", "deliverables", "dependencies", "required_for_v1"};

// Exact, case-sensitive membership in the table above.
bool is_batch_writable_field(std::string_view name);

// `fields` is the object of field name to new value of one batch operation; the
// values are not looked at. Any other name refuses the whole call with
// MutationUnsupported "batch fields cannot write identity, lifecycle or verification fields".
core::Status check_batch_fields(const core::Json& fields);

}  // namespace kiv::source::access
