// Opening a workstream-scoped read: a read of the store (a read in place the
// caller holds, or one private in-memory copy), the single workstream the
// reader may see (chosen from the work it names, its session, an explicit
// request, its host conversation or its only readable workstream), a digest
// naming that view, and the read's visibility filled for it in temporary
// tables. Every later query of the reader runs on that read, which never
// writes the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/scope_membership/membership.hpp"

namespace kiv::store::scoped_read {

using ReadPermission = core::workstream::ReadGrant;

// The principal local command-line reads use, with a grant for every workstream.
inline constexpr std::string_view kLocalProjectOwner = "local-project-owner";

struct ScopedReadRequest {
  std::optional<std::string> workstream;  // ULID
  std::optional<std::string> session;     // ULID
  std::optional<core::session::McpSessionBinding> conversation;
  std::optional<std::string> work;  // external key of a work item
};

struct ScopedRead {
  core::workstream::Workstream workstream;
  std::string project_id;
  std::string scope_digest;  // 64 lowercase hex digits
  // The copy this read made, if it made one; none when opened on the caller's snapshot.
  std::shared_ptr<opening::StoreHandle> own_copy;
  opening::StoreHandle& store;  // the read, its visibility filled
  uint64_t project_revision = 0;
};

struct WorkOwnershipCheck {
  std::string workstream_id;
  std::string project_id;
  std::string work_item_id;
  uint64_t revision = 0;
};

// The owner of a work item, read with the catalog's authority check in one
// transaction; NotFound "workstream ownership" without an ownership row.
core::Result<WorkOwnershipCheck> workstream_ownership_check(opening::StoreHandle& store,
                                                            const std::string& project_id,
                                                            const std::string& work_item_id);

// The session's recorded workstream binding; an unknown session is WorkstreamAccessDenied.
core::Result<core::workstream::SessionWorkstream> session_scope(opening::StoreHandle& snapshot,
                                                                const std::string& project_id,
                                                                const std::string& session_id);

core::Result<std::optional<std::string>> conversation_scope(opening::StoreHandle& snapshot,
                                                            const std::string& project_id,
                                                            const core::session::McpSessionBinding& binding);

// SHA-256 hex of ["kiv.scoped_read.v1",project,principal,workstream,authority_version] as compact JSON.
std::string scope_binding_digest(const std::string& project_id, const std::string& principal,
                                 const std::string& workstream_id, uint64_t authority_version);

// `limit` bounds the copy's size in bytes; the store is copied exactly once.
core::Result<ScopedRead> open_scoped_read(opening::StoreHandle& store, const std::string& project_id,
                                          const ReadPermission& permission, const ScopedReadRequest& request,
                                          uint64_t limit);

// The same read opened on a read snapshot the caller already holds (a read in
// place, or a private in-memory copy), without a copy: nothing more is taken
// in memory, so there is no limit.
// The snapshot gains the visibility tables of the read and an empty private
// search index (once: a second scoped read on it fails); it must outlive the
// read. A store file opened for writing is refused (RuleViolation).
core::Result<ScopedRead> open_scoped_read_on_snapshot(opening::StoreHandle& snapshot,
                                                      const std::string& project_id,
                                                      const ReadPermission& permission,
                                                      const ScopedReadRequest& request);

}  // namespace kiv::store::scoped_read
