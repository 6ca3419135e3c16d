/*
 * Brings the files of the shared index down to this machine and reports how each path stands. Both
 * jobs compare three digests per path: the local file, the base this machine recorded, and the
 * index entry. pull_files reads the index, sorts paths into up to date, conflicting and to be
 * fetched, then verifies, stages and moves the fetched files, and saves the recorded state as its
 * last step. sync runs that pull and then the hand-off pull, and merges both into one report.
 * status makes the same comparison but changes neither files nor state.
 */
#include "workspace/exchange/sync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <set>

#include "core/codec/record_layout.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/exchange/local_tree.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/exchange/tracked_tree.hpp"
#include "workspace/path_rules/path_rules.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::core::codec {

using workspace::exchange::PathStatus;
using workspace::exchange::PulledFile;
using workspace::exchange::SyncReport;
using workspace::exchange::WorkspaceStatus;

KIV_RECORD_LAYOUT(PulledFile, .fields = {field<&R::path>(), field<&R::sha256>(),
                                         field<&R::pushed_by>().omit_when_absent()});
// handoff_failures is left out at its default value, so the field shows up only when there is
// something to report.
KIV_RECORD_LAYOUT(SyncReport,
                  .fields = {field<&R::host>(), field<&R::changed>(), field<&R::index_source>(),
                             field<&R::pulled>(), field<&R::conflicts>(), field<&R::handoffs>(),
                             field<&R::inbound_count>(), field<&R::handoff_failures>().omit_when_default()});
KIV_RECORD_LAYOUT(PathStatus, .fields = {field<&R::path>(), field<&R::state>(), field<&R::local>(),
                                         field<&R::base>(), field<&R::remote>()});
KIV_RECORD_LAYOUT(WorkspaceStatus, .fields = {field<&R::project_key>(), field<&R::host>(), field<&R::files>(),
                                              field<&R::index_source>(), field<&R::conflicted>()});

}  // namespace kiv::core::codec

namespace kiv::workspace::exchange {
namespace {

// Every path of the index joined with the tracked files, in byte order.
core::Result<std::vector<std::string>> path_set(const state::ExchangeContext& context,
                                                const SharedIndex& index) {
  KIV_TRY_ASSIGN(std::vector<std::string> tracked, expand_track(context.root, context.track));
  // The set merges a path that is both tracked and indexed into one, and its ordering gives the
  // byte order of the result.
  std::set<std::string> paths(tracked.begin(), tracked.end());
  for (const auto& [path, entry] : index.files) paths.insert(path);
  return std::vector<std::string>(paths.begin(), paths.end());
}

struct FetchItem {
  std::string path;
  std::string sha256;
  std::optional<std::string> pushed_by;
};

// A pulled file staged beside its target; removed unless it was moved into place.
struct Staged {
  std::filesystem::path target;
  std::filesystem::path temp;
  bool committed = false;

  Staged(std::filesystem::path t, std::filesystem::path s) : target(std::move(t)), temp(std::move(s)) {}
  // Marks the source as committed, so that its destructor does not unlink the staged file that the
  // new object now owns.
  Staged(Staged&& other) noexcept
      : target(std::move(other.target)),
        temp(std::move(other.temp)),
        committed(std::exchange(other.committed, true)) {}
  // Assignment would drop the name of a staged file this object still has to remove.
  Staged& operator=(Staged&&) = delete;
  ~Staged() {
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
  }
};

// The configuration file in use: a peer's copy of it must never replace this machine's.
bool is_config_file(const state::ExchangeContext& context, const std::filesystem::path& target) {
  if (context.config_path.empty()) return false;
  std::error_code ec1, ec2;
  // Canonical forms make two spellings of one file compare equal, such as a path through a
  // symbolic link. The weak variant also accepts a target that does not exist yet.
  auto config = std::filesystem::weakly_canonical(context.config_path, ec1);
  auto candidate = std::filesystem::weakly_canonical(target, ec2);
  return !ec1 && !ec2 && config == candidate;
}

}  // namespace

// Nothing is saved until the end, so a failure or a cancel on the way leaves the stored state as
// it was. Files already moved by then stay in place; if the index still names the same digests,
// the next pull finds them equal and records their base without fetching.
core::Result<PullResult> pull_files(state::ExchangeContext& context) {
  KIV_TRY_ASSIGN(SharedIndex index, read_index(context, false));
  const int64_t now = state::now_seconds();
  KIV_TRY_ASSIGN(std::vector<std::string> all, path_set(context, index));
  // A peer could publish host hooks or this machine's configuration: only what
  // this machine tracks is written here, and never a name the tracked walk
  // passes over as a staged file.
  std::vector<std::string> paths;
  // Collects the folder of each tracked path, including paths the index does not name, so
  // leftovers are also cleared where nothing will be pulled.
  std::set<std::filesystem::path> tracked_folders;
  for (std::string& path : all) {
    if (!path_rules::track_covers(context.track, path)) continue;
    const std::filesystem::path file = context.root / path;
    tracked_folders.insert(file.parent_path());
    if (index.files.contains(path) && !backend::is_staged_name(file.filename().native()))
      paths.push_back(std::move(path));
  }
  KIV_TRY_ASSIGN(std::vector<std::optional<LocalFile>> locals, read_local_files(context, paths, false));
  // What a killed pull of this machine left staged beside its targets goes
  // before anything new is staged there.
  for (const std::filesystem::path& folder : tracked_folders) backend::remove_stale_staged_in(folder);

  PullResult result{.index_source = std::string(index_source_name(index.source))};
  std::vector<FetchItem> items;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const ManifestEntry& entry = index.files.at(path);
    const std::optional<LocalFile>& local = locals[i];
    std::optional<std::string> base = base_of(context, path);
    // Already the shared content, so only the base is brought up to date. This also settles a file
    // that reached the same bytes without a pull.
    if (local && local->sha256 == entry.sha256) {
      context.state.files[path] = {entry.sha256, now};
    } else if (local && base != local->sha256) {
      // The local file no longer matches its base, so replacing it would lose an edit: with base
      // A, local B and index C it is left alone and reported. A file without a recorded base lands
      // here too, since an empty base never equals a digest.
      result.conflicts.push_back({path, base, entry.sha256, local->sha256});
    } else {
      // Reached when the local file still equals its base or does not exist, so a file deleted
      // here is fetched again.
      items.push_back({path, entry.sha256, entry.pushed_by});
    }
  }
  // fetch_content_objects
  KIV_TRY_ASSIGN(auto fetched, backend::parallel_map(items, context.concurrency, [&](const FetchItem& item) {
                   return fetch_content_object(context, item.path, item.sha256);
                 }));
  // Maps a position in targets back to its item, because skipped items leave gaps. With three
  // items and the second one skipped, writable is {0, 2} and targets[1] belongs to items[2].
  std::vector<size_t> writable;
  std::vector<std::filesystem::path> targets;
  // Every object is checked before the first one is staged, so a single absent, oversized or
  // mismatching object stops the pull with no target replaced.
  for (size_t i = 0; i < items.size(); ++i) {
    const FetchItem& item = items[i];
    KIV_TRY(check_cancel(context));
    if (!fetched[i])
      return core::fail(core::Error::source_unavailable(
          fmt::format("the workspace has no content object for {} ({})", item.path, item.sha256)));
    if (fetched[i]->size() > backend::kMaxObjectBytes)
      return core::fail(
          core::Error::invalid_input(fmt::format("workspace object {} is {} bytes; maximum is {}", item.path,
                                                 fetched[i]->size(), backend::kMaxObjectBytes)));
    if (sigv4::payload_hash(*fetched[i]) != item.sha256)
      return core::fail(core::Error::source_unavailable(
          fmt::format("the content object for {} does not match its index entry", item.path)));
    KIV_TRY_ASSIGN(std::filesystem::path target, backend::prepare_destination_path(context.root, item.path));
    // A skipped item appears neither in pulled nor in the recorded state.
    if (is_config_file(context, target)) continue;
    writable.push_back(i);
    targets.push_back(std::move(target));
  }
  // Flushing is the slow part: every file is written beside its target on the
  // pool and all are flushed at once; then each is re-checked and moved in path
  // order, and the moves are flushed at once too.
  std::vector<size_t> order(writable.size());
  // parallel_map hands its callback an element, not a position, so the positions themselves are
  // the elements.
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  KIV_TRY_ASSIGN(std::vector<std::filesystem::path> temps,
                 backend::parallel_map(order, context.concurrency, [&](const size_t& k) {
                   return backend::stage_file(targets[k], *fetched[writable[k]], false);
                 }));
  // From here on the destructors clean up: any early return below removes the staged files that
  // were not yet moved.
  std::vector<Staged> staged;
  staged.reserve(temps.size());
  std::set<std::filesystem::path> folders;
  for (size_t k = 0; k < temps.size(); ++k) {
    folders.insert(targets[k].parent_path());
    staged.emplace_back(targets[k], std::move(temps[k]));
  }
  const std::vector<std::filesystem::path> staged_folders(folders.begin(), folders.end());
  // The contents have to reach the disk before the moves. Otherwise a crash could leave a target
  // name pointing at data that was never written.
  KIV_TRY(backend::flush_file_systems(staged_folders));

  std::vector<state::FileConflict> late_conflicts;
  for (size_t k = 0; k < staged.size(); ++k) {
    const FetchItem& item = items[writable[k]];
    // The file may have been edited since it was first read.
    KIV_TRY_ASSIGN(std::optional<LocalFile> local, read_local_file(context, item.path, false));
    std::optional<std::string> base = base_of(context, item.path);
    // The same test as before the fetch, now on a fresh read. The skipped item keeps committed
    // false, so its staged file is removed when the function returns.
    if (local && base != local->sha256) {
      late_conflicts.push_back({item.path, base, item.sha256, local->sha256});
      continue;
    }
    KIV_TRY(check_cancel(context));
    KIV_TRY(backend::commit_staged(staged[k].temp, staged[k].target));
    // Set only once the move has succeeded; a failed move returns above and leaves the staged file
    // to the destructor.
    staged[k].committed = true;
    context.state.files[item.path] = {item.sha256, now};
    result.pulled.push_back({item.path, item.sha256, item.pushed_by});
  }
  if (!result.pulled.empty()) KIV_TRY(backend::flush_file_systems(staged_folders));
  KIV_TRY(check_cancel(context));
  // Saved after the moves are flushed, so the recorded bases do not get ahead of the files on
  // disk.
  KIV_TRY(state::save_state(context));
  // Late conflicts follow the early ones, so the list is in path order within each group but not
  // as a whole.
  result.conflicts.insert(result.conflicts.end(), late_conflicts.begin(), late_conflicts.end());
  result.changed = !result.pulled.empty();
  return result;
}

core::Result<SyncReport> sync(state::ExchangeContext& context,
                              const std::filesystem::path& handoff_directory) {
  KIV_TRY_ASSIGN(PullResult pulled, pull_files(context));
  // Runs after pull_files has saved its state, so a failure here returns an error but does not
  // undo the files already pulled.
  KIV_TRY_ASSIGN(HandoffPull handoffs, pull_handoffs(context, handoff_directory));
  SyncReport report{.host = context.host,
                    .changed = pulled.changed,
                    .index_source = std::move(pulled.index_source),
                    .pulled = std::move(pulled.pulled),
                    .conflicts = std::move(pulled.conflicts),
                    .handoffs = std::move(handoffs.handoffs),
                    .handoff_failures = std::move(handoffs.failures)};
  // Counted from the report, because the list was moved out of handoffs.
  report.inbound_count = report.handoffs.size();
  return report;
}

std::vector<std::string> conflicted_paths(const std::vector<PathStatus>& rows) {
  std::vector<std::string> paths;
  for (const PathStatus& row : rows)
    if (row.state.starts_with("conflicted")) paths.push_back(row.path);
  return paths;
}

// Each path of the index or the tracked tree gets one row. The tests run in a fixed order, and the
// later ones rely on the earlier: once local and remote are known to exist and differ, the base
// alone decides which side moved.
core::Result<WorkspaceStatus> status(const state::ExchangeContext& context, bool read_pointers) {
  KIV_TRY_ASSIGN(SharedIndex index, read_index(context, read_pointers));
  KIV_TRY_ASSIGN(std::vector<std::string> paths, path_set(context, index));
  KIV_TRY_ASSIGN(std::vector<std::optional<LocalFile>> locals, read_local_files(context, paths, false));
  WorkspaceStatus result{.project_key = context.project_key,
                         .host = context.host,
                         .index_source = std::string(index_source_name(index.source))};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<std::string> local;
    if (locals[i]) local = locals[i]->sha256;
    std::optional<std::string> remote;
    if (auto found = index.files.find(paths[i]); found != index.files.end()) remote = found->second.sha256;
    std::optional<std::string> base = base_of(context, paths[i]);
    std::string_view word;
    if (!local) {
      word = "missing_local";
    } else if (!remote) {
      // A base without an index entry means the path was synced here before and the index has
      // since lost it; without a base it is simply a new local file.
      word = base ? "index_missing_local" : "local_ahead";
    } else if (local == remote) {
      word = "in_sync";
    } else if (!base) {
      // Both sides have the file with different contents, and no base tells which one is newer.
      word = "conflicted_first_sync";
    } else if (base == remote) {
      // Base A, local B, remote A: only this machine changed the file.
      word = "local_ahead";
    } else if (base == local) {
      // Base A, local A, remote B: only the shared side changed, so a pull can replace the file.
      word = "remote_ahead";
    } else {
      word = "conflicted";
    }
    // The digests are shortened only here, for display; the comparisons above use them in full.
    result.files.push_back(
        {paths[i], std::string(word), short_digest(local), short_digest(base), short_digest(remote)});
  }
  result.conflicted = conflicted_paths(result.files);
  return result;
}

}  // namespace kiv::workspace::exchange
