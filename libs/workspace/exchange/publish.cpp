/*
 * Compares the local digest of each tracked file with the shared index and with the base in this
 * machine's state, then uploads what changed and commits it to the index. plan_publish sorts the
 * files without changing anything; the ordinary publish, the repair and the dry run all start from
 * it. A real run stores contents first, then commits the index, then writes pointers and saves the
 * state, so a committed entry has its content in the store already.
 */
#include "workspace/exchange/publish.hpp"

#include <map>

#include "core/codec/record_layout.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/exchange/local_tree.hpp"
#include "workspace/exchange/tracked_tree.hpp"

namespace kiv::core::codec {

using workspace::exchange::PublishReport;
using workspace::exchange::PushedFile;

KIV_RECORD_LAYOUT(PushedFile, .fields = {field<&R::path>(), field<&R::sha256>(), field<&R::size>(),
                                         field<&R::content_uploaded>()});
KIV_RECORD_LAYOUT(PublishReport,
                  .fields = {field<&R::pushed>(), field<&R::unchanged>(), field<&R::conflicts>(),
                             field<&R::index_source>(), field<&R::commit_mode>(),
                             field<&R::republished_after_index_drop>().omit_when_default(),
                             field<&R::contended>().omit_when_default(),
                             field<&R::pointer_mirror_failures>().omit_when_default(),
                             field<&R::dry_run>().omit_when_default(),
                             field<&R::repaired_pointers>().omit_when_default(),
                             field<&R::overtaken>().omit_when_default()});

}  // namespace kiv::core::codec

namespace kiv::workspace::exchange {

core::Result<PublishPlan> plan_publish(const state::ExchangeContext& context, bool repair) {
  PublishPlan plan;
  KIV_TRY_ASSIGN(plan.index, read_index(context, false));
  plan.now = state::now_seconds();
  KIV_TRY_ASSIGN(std::vector<std::string> paths, expand_track(context.root, context.track));
  KIV_TRY_ASSIGN(std::vector<std::optional<LocalFile>> locals, read_local_files(context, paths, true));
  for (size_t i = 0; i < paths.size(); ++i) {
    // A tracked path with no file behind it is left out of the plan; its index entry, if there is
    // one, stays.
    if (!locals[i]) continue;
    const std::string& path = paths[i];
    LocalFile& local = *locals[i];
    auto entry = plan.index.files.find(path);
    std::optional<std::string> remote;
    if (entry != plan.index.files.end()) remote = entry->second.sha256;
    std::optional<std::string> base = base_of(context, path);
    // Moves the bytes out of local, so it may run only once per file; the digest is copied and
    // stays usable.
    auto upload = [&] { plan.uploads.push_back({path, std::move(local.bytes), local.sha256}); };
    // Written as index/base/local digests: B/A/B is unchanged, A/A/B an upload, A/B/C a conflict,
    // and so is A/none/B, since an unset base equals no entry. With no index entry, a base equal
    // to the local digest means that the entry was dropped, and repair uploads that group alone.
    if (!remote) {
      if (base == local.sha256) {
        plan.republish.insert(path);
        upload();
      } else if (!repair) {
        upload();
      }
    } else if (*remote == local.sha256) {
      plan.unchanged.emplace_back(path, local.sha256);
    } else if (base == remote) {
      if (!repair) upload();
    } else {
      plan.conflicts.push_back({path, base, remote, local.sha256});
    }
  }
  return plan;
}

namespace {

// Unchanged files whose index entry this machine's state never recorded: a
// publish killed after its commit, before its pointers and its state, leaves
// exactly these, so their pointers are read and the stale ones written again.
core::Status repair_pointers(const state::ExchangeContext& context, const PublishPlan& plan,
                             PublishReport& report) {
  if (plan.index.source != IndexSource::Manifest) return {};
  std::vector<std::pair<std::string, ManifestEntry>> unrecorded;
  for (const auto& [path, digest] : plan.unchanged)
    if (base_of(context, path) != digest) unrecorded.emplace_back(path, plan.index.files.at(path));
  if (unrecorded.empty()) return {};
  KIV_TRY_ASSIGN(auto stale, stale_pointers(context, unrecorded));
  std::vector<std::optional<std::string>> warnings = write_pointers(context, stale);
  // warnings runs parallel to stale: a text is a pointer that could not be written, none is one
  // that was. A failed write is reported and does not stop the publish.
  for (size_t i = 0; i < stale.size(); ++i) {
    if (warnings[i]) {
      report.pointer_mirror_failures.push_back(std::move(*warnings[i]));
    } else {
      report.repaired_pointers.push_back(stale[i].first);
    }
  }
  return {};
}

}  // namespace

core::Result<PublishReport> publish_with_mode(state::ExchangeContext& context, bool repair) {
  KIV_TRY_ASSIGN(PublishPlan plan, plan_publish(context, repair));
  PublishReport report{.commit_mode = std::string(commit_mode(context))};
  // Has to run before the next line records the unchanged digests: after that base_of would match
  // them all and no file would look unrecorded.
  KIV_TRY(repair_pointers(context, plan, report));
  for (const auto& [path, digest] : plan.unchanged) context.state.files[path] = {digest, plan.now};

  // upload_content_objects: the slow part, one store batch.
  std::vector<ContentUpload> uploads;
  uploads.reserve(plan.uploads.size());
  for (const PlannedUpload& upload : plan.uploads)
    uploads.push_back({upload.path, upload.bytes, upload.sha256});
  // An error here returns before the index is touched, so no new entry can name content that was
  // not stored.
  KIV_TRY_ASSIGN(std::vector<bool> uploaded, put_content_objects(context, uploads));
  std::map<std::string, bool> stored;
  std::map<std::string, ManifestEntry> pending;
  std::map<std::string, std::string> local_digest;
  for (size_t i = 0; i < plan.uploads.size(); ++i) {
    const PlannedUpload& upload = plan.uploads[i];
    stored[upload.path] = uploaded[i];
    local_digest[upload.path] = upload.sha256;
    pending[upload.path] = {upload.sha256, upload.bytes.size(), context.host, plan.now};
  }

  std::vector<state::FileConflict> late_conflicts;
  std::vector<std::string> late_unchanged;
  SharedIndex index = std::move(plan.index);
  bool committed = false;
  // An ordinary publish also commits when nothing is pending but the index has no ETag; a repair
  // with nothing to restore leaves the index alone.
  if (!pending.empty() || (!repair && !index.etag)) {
    KIV_TRY_ASSIGN(
        CommitOutcome outcome,
        commit_with_retries(
            context, index,
            [&](const SharedIndex& current) {
              // Builds on the index it is handed, not on the planned one, so entries added by
              // peers are kept. pending is captured by reference, so whatever the callback below
              // removes is not committed.
              std::map<std::string, ManifestEntry> files = current.files;
              for (const auto& [path, entry] : pending) files.insert_or_assign(path, entry);
              return files;
            },
            [&](const SharedIndex& current) {
              // Checks what is pending against the index it is handed. With base A, an entry still
              // at A keeps the file pending; an entry B drops it, as unchanged when the local
              // digest is B and as a conflict when it is C.
              for (auto it = pending.begin(); it != pending.end();) {
                auto found = current.files.find(it->first);
                std::optional<std::string> base = base_of(context, it->first);
                if (found == current.files.end() || base == found->second.sha256) {
                  ++it;
                  continue;
                }
                // A peer committed this very content: nothing to push, and no conflict either.
                if (found->second.sha256 == local_digest[it->first]) {
                  context.state.files[it->first] = {found->second.sha256, plan.now};
                  late_unchanged.push_back(it->first);
                  it = pending.erase(it);
                  continue;
                }
                late_conflicts.push_back({it->first, base, found->second.sha256, local_digest[it->first]});
                it = pending.erase(it);
              }
              return !pending.empty();
            }));
    committed = outcome == CommitOutcome::Committed;
    // What is still pending here was neither committed nor overtaken by a peer.
    if (outcome == CommitOutcome::Contended)
      for (const auto& [path, entry] : pending) report.contended.push_back(path);
  }
  // Pointers and new bases wait for the commit; written earlier, they would announce files that
  // the index does not hold.
  if (committed) {
    // write_pointers
    std::vector<std::pair<std::string, ManifestEntry>> pointers(pending.begin(), pending.end());
    for (auto& text : write_pointers(context, pointers))
      if (text) report.pointer_mirror_failures.push_back(std::move(*text));
    for (const auto& [path, entry] : pending) {
      context.state.files[path] = {entry.sha256, plan.now};
      report.pushed.push_back({path, entry.sha256, entry.size, stored[path]});
      if (plan.republish.contains(path)) report.republished_after_index_drop.push_back(path);
    }
  }
  // Saved whatever the outcome, since unchanged files were recorded too. Files that were not
  // committed keep their old base and are planned again next time.
  KIV_TRY(state::save_state(context));
  for (const auto& [path, digest] : plan.unchanged) report.unchanged.push_back(path);
  report.unchanged.insert(report.unchanged.end(), late_unchanged.begin(), late_unchanged.end());
  report.conflicts = std::move(plan.conflicts);
  // A late conflict is listed twice: by path in overtaken, and with its digests in conflicts.
  for (const state::FileConflict& late : late_conflicts) report.overtaken.push_back(late.path);
  report.conflicts.insert(report.conflicts.end(), late_conflicts.begin(), late_conflicts.end());
  report.index_source = std::string(index_source_name(index.source));
  return report;
}

core::Result<PublishReport> publish(state::ExchangeContext& context) {
  return publish_with_mode(context, false);
}

// Restores entries that the index has lost while the local file still matches its base; edited
// files wait for an ordinary publish.
core::Result<PublishReport> reregister_dropped_entries(state::ExchangeContext& context) {
  return publish_with_mode(context, true);
}

core::Result<PublishReport> publish_dry_run(const state::ExchangeContext& context) {
  KIV_TRY_ASSIGN(PublishPlan plan, plan_publish(context, false));
  // check_content_presence
  KIV_TRY_ASSIGN(std::vector<bool> missing,
                 backend::parallel_map(plan.uploads, context.concurrency, [&](const PlannedUpload& upload) {
                   // Only asks whether the content object is absent. The answer fills the report
                   // field in which a real run tells what it uploaded.
                   return content_object_missing(context, upload.path, upload.sha256);
                 }));
  PublishReport report{.index_source = std::string(index_source_name(plan.index.source)),
                       .commit_mode = std::string(commit_mode(context)),
                       .dry_run = true};
  for (size_t i = 0; i < plan.uploads.size(); ++i) {
    const PlannedUpload& upload = plan.uploads[i];
    report.pushed.push_back({upload.path, upload.sha256, upload.bytes.size(), missing[i]});
    if (plan.republish.contains(upload.path)) report.republished_after_index_drop.push_back(upload.path);
  }
  for (const auto& [path, digest] : plan.unchanged) report.unchanged.push_back(path);
  report.conflicts = std::move(plan.conflicts);
  return report;
}

}  // namespace kiv::workspace::exchange
