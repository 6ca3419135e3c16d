/*
 * Answers the bootstrap's questions by passing them to the store's own lookups and shaping the
 * results into the bootstrap's types. The four reads that take a project id go to the store handle
 * directly; those that take a ScopedRead first unwrap it with store_read and then work only
 * through the boundary it holds. Errors go back to the caller as they are, with one exception: a
 * missing ownership row, which resolve_owned_work reports as an empty answer. store_snapshot_reads
 * pairs these reads with StoreContextReads on one snapshot, so both halves look at the same state.
 */
#include "context/bootstrap/store_bootstrap_reads.hpp"

#include "context/reads/store_context_reads.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/scoped_context/session_context.hpp"
#include "store/scoped_context/session_recovery_checkpoint.hpp"
#include "store/sessions/handoff.hpp"

namespace kiv::context::bootstrap {

core::Result<std::optional<CheckpointRecord>> StoreBootstrapReads::latest_session_checkpoint(
    const std::string& project_id, const std::string& session_id) {
  return store::checkpoint::latest_session_checkpoint(store_, project_id, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreBootstrapReads::received_handoff_checkpoint(
    const std::string& project_id, const std::string& session_id) {
  return store::sessions::received_handoff_checkpoint(store_, project_id, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreBootstrapReads::latest_workstream_checkpoint(
    const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  return store::checkpoint::latest_workstream_checkpoint(store_, project_id, work_item_id, branch_id);
}

core::Result<std::vector<store::executions::Execution>> StoreBootstrapReads::list_registered_executions(
    const std::string& project_id, const std::string& work_item_id) {
  return store::executions::list_registered_executions(store_.connection, project_id, work_item_id);
}

namespace {

// Turns the general boundary into the store's own. When as_store_scoped_read refuses the boundary,
// its error is returned from here and then from the calling method, before any lookup runs. The
// pointer is borrowed: the callers below use it within one call and do not keep it.
core::Result<store::scoped_read::ScopedRead*> store_read(reads::ScopedRead& scoped) {
  KIV_TRY_ASSIGN(reads::StoreScopedRead * read, reads::as_store_scoped_read(scoped));
  return &read->store_read();
}

}  // namespace

core::Result<ScopedWorkstream> StoreBootstrapReads::scoped_workstream(reads::ScopedRead& scoped) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  // The last member is true for every state but Active, so a state added to the enum later counts
  // as not active.
  return ScopedWorkstream{read->workstream.id, read->workstream.authority_version, read->scope_digest,
                          read->workstream.state != core::workstream::WorkstreamState::Active};
}

core::Result<std::optional<std::string>> StoreBootstrapReads::catalog_source(reads::ScopedRead& scoped) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  KIV_TRY_ASSIGN(std::optional<store::records::Source> source, store::scoped_context::catalog_source(*read));
  // No catalog source is an ordinary answer, an empty optional inside a success; a failed lookup
  // has already returned above.
  if (!source) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(source->id));
}

core::Result<std::optional<CheckpointRecord>> StoreBootstrapReads::session_recovery_checkpoint(
    reads::ScopedRead& scoped, const std::string& session_id) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  return store::scoped_context::session_recovery_checkpoint(*read, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreBootstrapReads::resolve_work_checkpoint(
    reads::ScopedRead& scoped, const std::string& work_key, const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  return store::scoped_context::resolve_work_checkpoint(*read, work_key, branch_id);
}

core::Result<std::vector<store::executions::Execution>> StoreBootstrapReads::resolve_session_executions(
    reads::ScopedRead& scoped, const std::string& work_key, const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  KIV_TRY_ASSIGN(store::scoped_context::SessionContext context,
                 store::scoped_context::resolve_session_context(*read, work_key, branch_id));
  // Only the executions are kept from the resolved session context. A member of a local is not
  // moved implicitly on return, so without std::move the vector would be copied.
  return std::move(context.executions);
}

core::Result<std::optional<uint64_t>> StoreBootstrapReads::resolve_owned_work(reads::ScopedRead& scoped,
                                                                              const std::string& work_key) {
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead * read, store_read(scoped));
  // Kept as a Result instead of being unwrapped by KIV_TRY_ASSIGN, which would return NotFound as
  // an error like any other.
  core::Result<store::scoped_read::WorkOwnershipCheck> owned =
      store::scoped_context::resolve_owned_work(*read, work_key);
  // A visible work item without an ownership row is held by no workstream.
  if (!owned && owned.error().kind == core::ErrorKind::NotFound) return std::optional<uint64_t>{};
  // Other failures must stay errors, or a failed read would look like work that nobody owns.
  if (!owned) return core::fail(std::move(owned).error());
  // A row at revision 3 gives 3, and a missing row gives the empty optional above.
  return std::optional<uint64_t>(owned->revision);
}

// StoreBootstrapReads holds a reference to the handle, so the snapshot must outlive the returned
// readers.
core::Result<SnapshotReads> store_snapshot_reads(store::opening::StoreHandle& snapshot) {
  SnapshotReads out;
  out.context = std::make_unique<reads::StoreContextReads>(snapshot);
  out.bootstrap = std::make_unique<StoreBootstrapReads>(snapshot);
  return out;
}

}  // namespace kiv::context::bootstrap
