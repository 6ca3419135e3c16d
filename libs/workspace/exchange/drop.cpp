/*
 * Takes paths out of the shared index in a fixed order: check the whole request, commit a new
 * manifest, delete the pointers, then forget the paths in the local state. Each path ends up as
 * dropped, skipped because the index lacks it, or contended because the commit lost to other
 * writers. Only dropped paths have their pointers deleted, and contended ones stay in the local
 * state.
 */
#include "workspace/exchange/drop.hpp"

#include <fmt/format.h>

#include <set>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/path_rules/path_rules.hpp"

namespace kiv::core::codec {

using workspace::exchange::DropReport;

// The two lists that tell of trouble are written only when they hold something.
KIV_RECORD_LAYOUT(DropReport, .fields = {field<&R::dropped>(), field<&R::skipped_absent>(),
                                         field<&R::contended>().omit_when_default(),
                                         field<&R::pointer_delete_failures>().omit_when_default(),
                                         field<&R::index_source>(), field<&R::commit_mode>()});

}  // namespace kiv::core::codec

namespace kiv::workspace::exchange {

core::Result<DropReport> drop_paths(state::ExchangeContext& context, const std::vector<std::string>& paths) {
  // A set, so repeats collapse after trimming and the report comes out sorted: " docs/d.md " and
  // "docs/d.md" are one request.
  std::set<std::string> requested;
  for (const std::string& given : paths) {
    std::string path(core::text::trim(given));
    KIV_TRY(path_rules::check_workspace_path(path));
    requested.insert(std::move(path));
  }
  if (requested.empty())
    return core::fail(core::Error::invalid_input("workspace drop needs at least one --path"));
  std::vector<std::string> tracked;
  for (const std::string& path : requested)
    if (path_rules::track_covers(context.track, path)) tracked.push_back(path);
  // A single tracked path refuses the whole request, before the index is read.
  if (!tracked.empty())
    return core::fail(core::Error::invalid_input(
        fmt::format("{} path(s) are still in project.track; remove them from track first, then drop: {}",
                    tracked.size(), fmt::join(tracked, ", "))));

  KIV_TRY_ASSIGN(SharedIndex index, read_index(context, false));
  DropReport report{.commit_mode = std::string(commit_mode(context))};
  std::set<std::string> to_drop;
  std::set<std::string> skipped;
  for (const std::string& path : requested) (index.files.contains(path) ? to_drop : skipped).insert(path);
  std::set<std::string> dropped;
  if (!to_drop.empty()) {
    if (!index.etag) {
      // No manifest: deleting the pointers is what removes the paths from the rebuilt index.
      dropped = to_drop;
    } else {
      // The first callback derives the new file list from the index it is handed, not from the one
      // read above, so entries added by another machine in between are kept.
      KIV_TRY_ASSIGN(CommitOutcome outcome, commit_with_retries(
                                                context, index,
                                                [&](const SharedIndex& current) {
                                                  auto files = current.files;
                                                  for (const std::string& path : to_drop) files.erase(path);
                                                  return files;
                                                },
                                                [&](const SharedIndex& current) {
                                                  // Paths that another machine has already removed
                                                  // move from to_drop to skipped. The answer is false
                                                  // once nothing is left to drop.
                                                  for (auto it = to_drop.begin(); it != to_drop.end();) {
                                                    if (current.files.contains(*it)) {
                                                      ++it;
                                                      continue;
                                                    }
                                                    skipped.insert(*it);
                                                    // erase returns the next element; the iterator
                                                    // passed in is no longer valid.
                                                    it = to_drop.erase(it);
                                                  }
                                                  return !to_drop.empty();
                                                }));
      // to_drop may have shrunk during the retries, so it is copied only now, with what the commit
      // really removed.
      if (outcome == CommitOutcome::Committed) dropped = to_drop;
      if (outcome == CommitOutcome::Contended) report.contended.assign(to_drop.begin(), to_drop.end());
    }
  }
  std::vector<std::string> doomed(dropped.begin(), dropped.end());
  // delete_pointers
  KIV_TRY_ASSIGN(auto warnings,
                 backend::parallel_map(doomed, context.concurrency, [&](const std::string& path) {
                   return delete_pointer(context, path);
                 }));
  // A pointer that could not be deleted is reported as text, and its path still counts as dropped.
  for (auto& text : warnings)
    if (text) report.pointer_delete_failures.push_back(std::move(*text));
  for (const std::string& path : dropped) context.state.files.erase(path);
  // Skipped paths are forgotten too, since the shared index no longer knows them.
  for (const std::string& path : skipped) context.state.files.erase(path);
  KIV_TRY(state::save_state(context));
  // dropped was a set, so this list is already in sorted order.
  report.dropped = std::move(doomed);
  report.skipped_absent.assign(skipped.begin(), skipped.end());
  report.index_source = std::string(index_source_name(index.source));
  return report;
}

}  // namespace kiv::workspace::exchange
