/*
 * Connects the delta's read interfaces to the store. StoreDeltaReads passes its calls on by
 * project id, while StoreScopedDeltaReads passes them through one scoped read opened for a
 * workstream; most methods hand arguments and errors on unchanged. The functions at the end put
 * the readers together: open_store_scoped_side builds the scoped pair for a boundary, and
 * store_delta_snapshot and held_delta_snapshot combine it with a choice of context reads for
 * run_delta, the first for a store to refresh and the second for a snapshot the caller already
 * holds.
 */
#include "context/delta/store_delta_reads.hpp"

#include "context/assessment/store_dependency_reads.hpp"
#include "context/reads/store_context_reads.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branches.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/delta/project_delta.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/scoped_context/session_recovery_checkpoint.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_recovery.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::context::delta {

// Only the id leaves this method; open_context_start then loads the project record through the
// context reads of the same snapshot.
core::Result<std::string> StoreDeltaReads::find_project_id_by_root(const std::string& canonical_root) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store_, canonical_root));
  return project.id;
}

// An empty optional is a valid answer and not a failure: it becomes the start's branch id, which
// may be unset.
core::Result<std::optional<std::string>> StoreDeltaReads::resolve_branch(const std::string& project_id,
                                                                         const std::string& selector) {
  return store::branch::resolve_branch(store_, project_id, selector);
}

core::Result<CheckpointRecord> StoreDeltaReads::load_checkpoint(const std::string& project_id,
                                                                const std::string& checkpoint_id) {
  return store::checkpoint::load_checkpoint(store_, project_id, checkpoint_id);
}

// Having no checkpoint is an ordinary result here, an empty optional, whereas load_checkpoint can
// only report a missing one as an error.
core::Result<std::optional<CheckpointRecord>> StoreDeltaReads::latest_session_checkpoint(
    const std::string& project_id, const std::string& session_id) {
  return store::checkpoint::latest_session_checkpoint(store_, project_id, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreDeltaReads::received_handoff_checkpoint(
    const std::string& project_id, const std::string& session_id) {
  return store::sessions::received_handoff_checkpoint(store_, project_id, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreDeltaReads::latest_workstream_checkpoint(
    const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  return store::checkpoint::latest_workstream_checkpoint(store_, project_id, work_item_id, branch_id);
}

core::Result<uint64_t> StoreDeltaReads::session_recovery_anchor(const std::string& project_id,
                                                                const std::string& session_id) {
  return store::sessions::session_recovery_anchor(store_, project_id, session_id);
}

core::Result<DeltaReport> StoreDeltaReads::delta_entry(const std::string& project_id, uint64_t upper_revision,
                                                       const std::string& work_item_id,
                                                       const std::optional<std::string>& branch_id,
                                                       uint64_t baseline, uint64_t event_limit,
                                                       uint64_t entity_limit) {
  // Filled by position, with neighbouring numbers of the same type, so swapping the baseline and a
  // limit would still compile. Keep the order: upper revision, work item, branch, baseline, event
  // limit, entity limit.
  store::delta::DeltaRequest request{upper_revision, work_item_id, branch_id,
                                     baseline,       event_limit,  entity_limit};
  return store::delta::delta_entry(store_, project_id, request);
}

std::unique_ptr<DeltaReads> make_store_delta_reads(store::opening::StoreHandle& store) {
  return std::make_unique<StoreDeltaReads>(store);
}

// Goes through boundary_, where the other methods use read_. The two belong together, because
// open_store_scoped_side takes the store read out of the boundary it was given.
core::Result<reads::SourcedWorkItem> StoreScopedDeltaReads::resolve_visible_work(const std::string& key) {
  return boundary_.resolve_visible_work(key);
}

core::Result<std::optional<std::string>> StoreScopedDeltaReads::resolve_visible_branch(
    const std::string& selector) {
  return store::scoped_context::resolve_visible_branch(read_, selector);
}

core::Result<std::optional<reads::SessionRecord>> StoreScopedDeltaReads::find_visible_session(
    const std::string& session_id) {
  // The error code decides between three outcomes: a denied session gives an empty optional, any
  // other error is passed on, and a found session is wrapped. The code is matched as text, so a
  // new spelling in the store would turn the empty case into a failed start for lenient callers.
  core::Result<reads::SessionRecord> session =
      store::scoped_context::resolve_visible_session(read_, session_id);
  // A session outside the workstream counts as no session; a disagreeing binding is still an error.
  if (!session && session.error().code() == "WorkstreamAccessDenied")
    return std::optional<reads::SessionRecord>{};
  if (!session) return core::fail(std::move(session).error());
  return std::optional<reads::SessionRecord>(std::move(*session));
}

// The same store call as in find_visible_session with the denial left as an error, which is what
// SessionBranch::Strict needs.
core::Result<reads::SessionRecord> StoreScopedDeltaReads::resolve_visible_session(
    const std::string& session_id) {
  return store::scoped_context::resolve_visible_session(read_, session_id);
}

core::Result<CheckpointRecord> StoreScopedDeltaReads::resolve_visible_checkpoint(
    const std::string& checkpoint_id, const std::string& work_key,
    const std::optional<std::string>& branch_id) {
  return store::scoped_context::resolve_visible_checkpoint(read_, checkpoint_id, work_key, branch_id);
}

core::Result<std::optional<CheckpointRecord>> StoreScopedDeltaReads::session_recovery_checkpoint(
    const std::string& session_id) {
  return store::scoped_context::session_recovery_checkpoint(read_, session_id);
}

core::Result<std::optional<CheckpointRecord>> StoreScopedDeltaReads::resolve_work_checkpoint(
    const std::string& work_key, const std::optional<std::string>& branch_id) {
  return store::scoped_context::resolve_work_checkpoint(read_, work_key, branch_id);
}

core::Result<uint64_t> StoreScopedDeltaReads::resolve_session_recovery(const std::string& session_id) {
  return store::scoped_context::resolve_session_recovery(read_, session_id);
}

core::Result<DeltaReport> StoreScopedDeltaReads::work_delta_since(
    const std::string& work_key, const std::optional<std::string>& branch_id, uint64_t baseline,
    uint64_t event_limit, uint64_t entity_limit, const std::vector<selection::ContextEntity>& entities) {
  // The store has its own reference type, so kind and id are copied over in list order. An empty
  // entity list is passed on as an empty list, without a special case here.
  std::vector<store::scoped_context::ObjectReference> references;
  references.reserve(entities.size());
  for (const selection::ContextEntity& e : entities) references.push_back({e.kind, e.id});
  // Unlike delta_entry, this names the work by key instead of item id and passes no upper
  // revision.
  return store::scoped_context::work_delta_since(read_, work_key, branch_id,
                                                 {baseline, event_limit, entity_limit}, references);
}

core::Result<ScopedDeltaSide> open_store_scoped_side(reads::ScopedRead& boundary) {
  // A boundary that cannot be read as a store scoped read fails here, before a reader is made.
  KIV_TRY_ASSIGN(reads::StoreScopedRead * scoped, reads::as_store_scoped_read(boundary));
  store::scoped_read::ScopedRead& read = scoped->store_read();
  ScopedDeltaSide side;
  // Both readers get the same boundary and store read, so the delta and its dependencies answer
  // from one state. They read through the boundary, which therefore has to outlive the side;
  // ContextStart declares its members in that order.
  side.delta = std::make_unique<StoreScopedDeltaReads>(boundary, read);
  side.dependencies = std::make_unique<assessment::StoreScopedDependencyReads>(boundary, read);
  return side;
}

OpenDeltaSnapshot store_delta_snapshot(store::opening::StoreHandle& store,
                                       const core::records::ProjectionSummary* proven) {
  // Four arguments select the general overload, so this is not a call to itself.
  return store_delta_snapshot(
      store,
      [](store::opening::StoreHandle& copy) -> core::Result<std::unique_ptr<reads::ContextReads>> {
        return std::make_unique<reads::StoreContextReads>(copy);
      },
      open_store_scoped_side, proven);
}

// Always refreshes in place, without the is_read_in_place test of store_delta_snapshot, and passes
// no proof, so each call of the returned function refreshes the sources again. The snapshot and
// the scope are captured by reference and pointer and must outlive that function.
OpenDeltaSnapshot held_delta_snapshot(store::opening::StoreHandle& snapshot,
                                      const store::scoped_read::ScopedRead* scoped) {
  return [&snapshot, scoped](const std::filesystem::path& canonical_root) {
    return refresh_held_delta_snapshot(
        snapshot, canonical_root,
        [scoped](store::opening::StoreHandle& held) -> core::Result<std::unique_ptr<reads::ContextReads>> {
          // With a scope at hand the context reads are built over it as well as the snapshot; null
          // means plain store reads.
          if (scoped) return std::make_unique<reads::HeldScopeContextReads>(held, *scoped);
          return std::make_unique<reads::StoreContextReads>(held);
        },
        open_store_scoped_side);
  };
}

}  // namespace kiv::context::delta
