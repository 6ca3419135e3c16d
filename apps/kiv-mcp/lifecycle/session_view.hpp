// The one-object answer that tells an agent how to continue a session: the
// session, its binding, its latest and inherited checkpoints with their
// receipts, the revision its next write names, the waits of its resume line
// and their continuity state, its claims, its successor and its recent
// checkpoint attempts. Read from the runtime's rows only, so it answers while
// the sources are stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::lifecycle {

// A private read snapshot of the store and the project of the root in it;
// not checked against the sources.
struct SessionReadContext {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;
};

core::Result<SessionReadContext> open_store_for_session_read(const std::filesystem::path& root);

// The session's view, its detail loaded by `load` (the read's shared handler).
core::Result<core::Json> session_view(
    store::opening::StoreHandle& store, const std::string& project_id, uint64_t project_revision,
    const std::string& session_id,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionShow> load);

}  // namespace kiv::mcp::lifecycle
