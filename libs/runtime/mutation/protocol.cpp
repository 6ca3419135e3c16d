#include "runtime/mutation/protocol.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation {

core::Status HeldLocks::take_request(const std::filesystem::path& root, const std::string& name) {
  KIV_TRY_ASSIGN(SourceLockGuard guard, check_source_lock(root, name, std::nullopt));
  held_.push_back(std::move(guard));
  return {};
}

core::Status HeldLocks::take(const std::filesystem::path& root, store::opening::StoreHandle& store,
                             const WriteLocks& locks) {
  for (const std::string& name : locks.requests) KIV_TRY(take_request(root, name));
  std::vector<std::string> files = locks.files;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const std::string& name : files) {
    KIV_TRY_ASSIGN(SourceLockGuard guard, check_source_lock(root, name, locks.intent, locks.torn));
    held_.push_back(std::move(guard));
  }
  if (locks.source_transition) {
    KIV_TRY_ASSIGN(store::sources::SourceLockGuard transition, store::sources::acquire_source_lock(store));
    transition_ = std::move(transition);
  }
  return {};
}

core::Result<platform::UniqueFd> publish_mutation_directory(
    const std::filesystem::path& root, const std::string& directory, const std::vector<Snapshot>& snapshots,
    std::string_view receipt, std::string_view largest_receipt, uint64_t receipt_bound) {
  for (const Snapshot& snapshot : snapshots) KIV_TRY(check_recovery_bound(snapshot.bytes, snapshot.bound));
  KIV_TRY(check_recovery_bound(largest_receipt, receipt_bound));
  KIV_TRY_ASSIGN(PreparingDirectory preparing, prepare_mutation_directory(root));
  for (const Snapshot& snapshot : snapshots)
    KIV_TRY(write_new_file(preparing.fd(), snapshot.name, snapshot.bytes));
  KIV_TRY(write_new_file(preparing.fd(), "receipt.json", receipt));
  return std::move(preparing).publish(directory);
}

core::Result<platform::UniqueFd> open_mutation_directory(const std::filesystem::path& root,
                                                         const std::string& name) {
  return source::access::open_exact_directory(root / ".kiv" / "mutations" / name);
}

core::Result<std::vector<std::string>> request_directories(const std::filesystem::path& root,
                                                           std::string_view prefix) {
  std::vector<std::string> names;
  KIV_TRY_ASSIGN(std::optional<platform::UniqueFd> area, open_runtime_dir_if_present(root));
  if (!area) return names;
  KIV_TRY_ASSIGN(std::vector<std::string> entries, platform::entry_names_at(area->get()));
  for (std::string& name : entries) {
    if (!name.starts_with(prefix) || !core::hash::is_sha256_hex(std::string_view(name).substr(prefix.size())))
      continue;
    KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area->get(), name));
    if (entry && S_ISDIR(entry->st_mode)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

core::Json absent_receipt_view() {
  return core::Json{{"ok", true},
                    {"found", false},
                    {"read_only", true},
                    {"source_write_performed", false},
                    {"runtime_write_performed", false}};
}

core::Json receipt_view(const ReceiptFacts& facts) {
  core::Json view = core::Json::object();
  view["ok"] = facts.terminal;
  view["status"] = facts.terminal ? std::string(facts.phase) : std::string(kPendingRecovery);
  view["phase"] = std::string(facts.phase);
  view["write_outcome"] = !facts.terminal                  ? std::string(kPendingRecovery)
                          : facts.phase == kPhaseCompleted ? std::string("applied")
                                                           : std::string(facts.phase);
  view["request_key"] = std::string(facts.request_key);
  view["project_id"] = std::string(facts.project_id);
  view["project_revision"] = facts.project_revision;
  view["preview_fingerprint"] = std::string(facts.preview_fingerprint);
  view["already_recorded"] = facts.recorded;
  view["historical_outcome"] = facts.recorded;
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = false;
  if (!facts.directory.empty()) view["recovery_directory"] = ".kiv/mutations/" + std::string(facts.directory);
  return view;
}

core::Json preview_view(uint64_t project_revision, std::string_view fingerprint, core::Json recorded_plan,
                        bool store_written) {
  core::Json view = core::Json::object();
  view["ok"] = true;
  view["status"] = "preview";
  view["requires_accept"] = true;
  view["project_revision"] = project_revision;
  view["preview"] = core::Json{{"fingerprint", std::string(fingerprint)}, {"plan", std::move(recorded_plan)}};
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = store_written;
  return view;
}

void mark_run(core::Json& view, const Progress& progress, const core::Status& status) {
  view["source_write_performed"] = progress.source_write_performed;
  view["runtime_write_performed"] = true;
  if (progress.index) view["index"] = core::codec::to_json(*progress.index);
  if (!status) mark_pending_recovery(view, status.error());
}

bool binds(std::string_view plan_project, std::string_view project_id, std::string_view plan_key,
           std::string_view request_key, std::string_view fingerprint, std::string_view plan_fingerprint) {
  return core::ulid::canonical(plan_project) == core::ulid::canonical(project_id) &&
         plan_key == request_key && fingerprint == plan_fingerprint;
}

core::Result<store::sources::ProjectRecord> Planning::refreshed_project(
    std::string_view refusal, std::optional<uint64_t> expected) const {
  KIV_TRY_ASSIGN(core::records::ProjectionSummary refreshed, refresh_registered_sources(store, root()));
  if (!refreshed.ok) return core::fail(source::indexer::incomplete_refresh_error(refreshed, refusal));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord current,
                 store::sources::find_project_by_id(store, project.project.id));
  if (expected && *expected != current.project_revision)
    return core::fail(core::Error::revision_conflict(*expected, current.project_revision));
  return current;
}

}  // namespace kiv::runtime::mutation
