// Partial expression indexes over the event log that make the execution
// journal's lookups independent of the number of unrelated events: the
// journal events of a project in revision order, an execution's journal by
// id, the journal by operation key, and external reports by request key and
// by execution. The schema verifier tolerates them as extra objects.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// Creates the indexes that are missing; needs a writable connection.
core::Status ensure_execution_journal_indexes(sqlite::Connection& connection);

// One of the names above: the schema check leaves these out of the digest by
// which it recognises an unchanged shipped schema.
bool is_execution_journal_index(std::string_view name);

}  // namespace kiv::store::schema
