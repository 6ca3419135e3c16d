// The ways a tool call opens its project's store: a read, which is one read
// transaction held on the store and proven to match the project's sources
// (and proven again after the answer was computed, its flagged text against
// the reviewed entities it came from), and a write, which brings
// the projection up to date and holds the caller to the revision it last
// read, or takes the store as recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_write.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::project {

struct ReadContext {
  store::sources::ProjectRecord project;
  std::string source_state_fingerprint;  // "sha256:" and 64 hex digits
  store::opening::StoreHandle snapshot;  // the read in place
  uint64_t source_warnings = 0;          // set by every successful verification
};

// The store opened for writing and its project (the opening both programs make).
using WriteContext = runtime::OpenedWrite;

// Locates the store, opens it as a verified read snapshot of the sources
// (the read every program opens, source::snapshot) and finds the project of
// `root` there.
core::Result<ReadContext> open_store_for_read(const std::filesystem::path& root);

// SourceStale unless the read still holds the revision it was opened at and
// a refresh over it would change nothing; sets the warnings count. The
// project's own store is never written.
core::Status verify_read_snapshot(ReadContext& context, const std::filesystem::path& root);

// A read tool's answer, built from the read's persisted entities, may show
// text the secret classifier flags only inside entity outputs that match
// their reviewed, current entities field by field.
core::Status verify_reviewed_answer(ReadContext& context, const core::Json& answer);

// The freshness members a read tool merges into its result.
core::Json source_freshness_json(const ReadContext& context);

// The store opened for writing at `expected_revision`, refreshed, and held to
// that revision after the refresh too (runtime::open_write, a stale revision
// worded for `purpose`). The events of the refresh and of the writes on the
// store carry `identified`, the identified write the store is opened for, when given.
core::Result<WriteContext> open_store_for_write(
    const std::filesystem::path& root, uint64_t expected_revision,
    const store::opening::McpOperationContext* identified = nullptr,
    runtime::WritePurpose purpose = runtime::WritePurpose::Write);

// A write call's first step, before any check of it reads the store: an
// intact store of an older schema brought up to date, as the write's own
// opening would (runtime::upgrade_store_for_write), so that no read on the
// way refuses it. Anything else is left to the openings that follow.
core::Status upgrade_store_for_write(const std::filesystem::path& root);

// A read call's first step, before any of its reads: an intact store of an
// older schema that this process may write, with room for the write, brought
// up to date, as the command line's refreshing reads bring it (the upgrade's
// failure returned). One that may only be read is left to the read's own
// refusal, which the server words as a tool's (reword_older_schema).
core::Status upgrade_store_for_read(const std::filesystem::path& root);

// How the server names the way on from an intact store of an older schema, by what keeps the call from
// upgrading it: the store of `root` is read-only to this server, its disk has no room, or neither (any
// call upgrades it now).
inline constexpr std::string_view kReadOnlyStoreUpgrade =
    "this server may only read the store: once it may write .kiv/state.db, the next tool call upgrades it";
inline constexpr std::string_view kNoRoomUpgrade =
    "the store's disk has less than 1 MiB free: once there is room, the next tool call upgrades it";
inline constexpr std::string_view kNextCallUpgrades = "the next tool call upgrades it";

// The refusal of an intact store of an older schema in the server's words, for the project at `root`: the
// way on that the server's calls can take, never a command, nor a tool that cannot run there. Any other
// error as it is.
core::Error reword_older_schema(const std::filesystem::path& root, core::Error error);

// The store opened for writing without a source refresh or a revision check
// (runtime::open_recorded_write): the write's own transaction checks the
// revision, so the tool works while the sources are stale.
core::Result<WriteContext> open_store_as_recorded(const std::filesystem::path& root,
                                                  const store::opening::McpOperationContext* identified);

}  // namespace kiv::mcp::project
