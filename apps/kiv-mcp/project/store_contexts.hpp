// The two ways a tool call opens its project's store: a read, which is one
// read transaction held on the store and proven to match the project's
// sources (and proven again after the answer was computed), and a write,
// which brings the projection up to date and holds the caller to the
// revision it last read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::project {

struct ReadContext {
  store::sources::ProjectRecord project;
  std::string source_state_fingerprint;  // "sha256:" and 64 hex digits
  store::opening::StoreHandle snapshot;  // the read in place
  uint64_t source_warnings = 0;          // set by every successful verification
};

struct WriteContext {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;  // re-read after the refresh, at the expected revision
};

// Locates the store, opens it as a verified read snapshot of the sources
// (the read every program opens, source::snapshot) and finds the project of
// `root` there.
core::Result<ReadContext> open_store_for_read(const std::filesystem::path& root);

// SourceStale unless the read still holds the revision it was opened at and
// a refresh over it would change nothing; sets the warnings count. The
// project's own store is never written.
core::Status verify_read_snapshot(ReadContext& context, const std::filesystem::path& root);

// The freshness members a read tool merges into its result.
core::Json source_freshness_json(const ReadContext& context);

// The store opened for writing at `expected_revision`, refreshed, and held to
// that revision after the refresh too (what the refresh committed stays).
// The events of the refresh and of the writes on the store carry `identified`,
// the identified write the store is opened for, when given.
core::Result<WriteContext> open_store_for_write(
    const std::filesystem::path& root, uint64_t expected_revision,
    const store::opening::McpOperationContext* identified = nullptr);

}  // namespace kiv::mcp::project
