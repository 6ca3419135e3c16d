/*
 * Answers the bootstrap's reads from the maps and fields a test has filled. Project IDs and the
 * scoped read are ignored, so a test cannot use this fake to check that they are passed correctly.
 * No method returns an error: a missing checkpoint is a successful result holding an empty
 * optional.
 */
#include "context/testing/fake_bootstrap_reads.hpp"

namespace kiv::context::testing {
namespace {

using store::sessions::CheckpointRecord;

// Returns a copy, so the caller's record stays as it was when the test changes the table later.
std::optional<CheckpointRecord> find(const std::map<std::string, CheckpointRecord>& table,
                                     const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::nullopt : std::optional<CheckpointRecord>(it->second);
}

}  // namespace

core::Result<std::optional<CheckpointRecord>> FakeBootstrapReads::latest_session_checkpoint(
    const std::string&, const std::string& session_id) {
  return find(own_checkpoints, session_id);
}
core::Result<std::optional<CheckpointRecord>> FakeBootstrapReads::received_handoff_checkpoint(
    const std::string&, const std::string& session_id) {
  return find(handed_checkpoints, session_id);
}
// The branch is ignored: a work item has the same checkpoint on every branch.
core::Result<std::optional<CheckpointRecord>> FakeBootstrapReads::latest_workstream_checkpoint(
    const std::string&, const std::string& work_item_id, const std::optional<std::string>&) {
  return find(work_checkpoints, work_item_id);
}
// Matches on the work item ID alone and keeps the order in which the test listed the executions.
core::Result<std::vector<store::executions::Execution>> FakeBootstrapReads::list_registered_executions(
    const std::string&, const std::string& work_item_id) {
  std::vector<store::executions::Execution> out;
  for (const auto& e : executions)
    if (e.work_item_id == work_item_id) out.push_back(e);
  return out;
}
core::Result<bootstrap::ScopedWorkstream> FakeBootstrapReads::scoped_workstream(reads::ScopedRead&) {
  return workstream;
}
core::Result<std::optional<std::string>> FakeBootstrapReads::catalog_source(reads::ScopedRead&) {
  return catalog_source_id;
}
core::Result<std::optional<CheckpointRecord>> FakeBootstrapReads::session_recovery_checkpoint(
    reads::ScopedRead&, const std::string& session_id) {
  // The session's own checkpoint comes first; a handed-over one is used only when there is none.
  if (auto own = find(own_checkpoints, session_id)) return own;
  return find(handed_checkpoints, session_id);
}
// Reads the same table as latest_workstream_checkpoint, but by the key passed in, so a test using
// both reads may need an entry under each.
core::Result<std::optional<CheckpointRecord>> FakeBootstrapReads::resolve_work_checkpoint(
    reads::ScopedRead&, const std::string& work_key, const std::optional<std::string>&) {
  return find(work_checkpoints, work_key);
}
// Filters by branch only and ignores the work key. Without a branch, only executions that have
// none match.
core::Result<std::vector<store::executions::Execution>> FakeBootstrapReads::resolve_session_executions(
    reads::ScopedRead&, const std::string&, const std::optional<std::string>& branch_id) {
  std::vector<store::executions::Execution> out;
  for (const auto& e : executions)
    if (e.branch_id == branch_id) out.push_back(e);
  return out;
}
// Gives the one stored revision for whatever work key is asked.
core::Result<std::optional<uint64_t>> FakeBootstrapReads::resolve_owned_work(reads::ScopedRead&,
                                                                             const std::string&) {
  return ownership_revision;
}

}  // namespace kiv::context::testing
