/*
 * Builds the texts, JSON and errors that workspace commands hand to the user. A report text is a
 * headline, usually of counts, followed by indented detail lines that each bring their newline in
 * front, so no newline is added at the end. print_backend_line takes such a text together with the
 * matching JSON report, adds store and timing figures and writes one of the two forms.
 * conflict_message and contended_message turn the paths left over into errors, which a command
 * returns once its report has been printed.
 */
#include "kiv/workspace/workspace_reports.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/codec/record.hpp"
#include "kiv/frame/read_frame.hpp"

namespace kiv::cli::workspace {

using ws::exchange::short_digest;

namespace {

// Each line starts with its own newline, so the result can be appended straight to a headline and
// an empty list adds nothing. sync_text and handoff_pull_text share it, which keeps their wording
// the same.
std::string handoff_failure_lines(const std::vector<std::string>& failures) {
  std::string text;
  for (const auto& failure : failures)
    text += fmt::format("\n  handoff skipped, no machine can take it: {}", failure);
  return text;
}

}  // namespace

std::string status_text(const ws::exchange::WorkspaceStatus& status) {
  std::string text =
      fmt::format("Workspace {} on {}: {} file(s), index {}, {} conflicted", status.project_key, status.host,
                  status.files.size(), status.index_source, status.conflicted.size());
  for (const auto& row : status.files) {
    // Files in sync count in the headline but get no row: with three files, two of them in sync,
    // the text says 3 file(s) and lists one.
    if (row.state == "in_sync") continue;
    // The state is padded to 22 columns so the paths line up; a longer state is not cut, it only
    // shifts its own row.
    text += fmt::format("\n  {:<22} {} (local {} remote {})", row.state, row.path, row.local, row.remote);
  }
  return text;
}

std::string publish_text(const ws::exchange::PublishReport& report) {
  // A dry run shares this layout and differs in the opening words. Conflicts appear here as a
  // count only; their paths are named by conflict_message.
  std::string text = fmt::format("{} {} file(s), {} unchanged, {} conflict(s), commit {}",
                                 report.dry_run ? "Would publish" : "Published", report.pushed.size(),
                                 report.unchanged.size(), report.conflicts.size(), report.commit_mode);
  for (const auto& pushed : report.pushed) {
    // A file can be registered without sending its bytes: with content_uploaded false the line
    // ends like "(120 bytes, content already present)".
    text += fmt::format("\n  {} {} ({} bytes{})", short_digest(pushed.sha256), pushed.path, pushed.size,
                        pushed.content_uploaded ? "" : ", content already present");
  }
  // The sections from here on appear only when they have something to report, so an uneventful
  // publish shows just the headline and the pushed files.
  if (!report.republished_after_index_drop.empty()) {
    text += fmt::format("\n  re-published after the index lost {} entry/entries",
                        report.republished_after_index_drop.size());
  }
  if (!report.contended.empty()) {
    text += fmt::format("\n  left unpublished, another host committed the index first: {}",
                        fmt::join(report.contended, ", "));
  }
  if (!report.repaired_pointers.empty()) {
    text += fmt::format("\n  rewrote {} per-file pointer(s) left out of step with the index: {}",
                        report.repaired_pointers.size(), fmt::join(report.repaired_pointers, ", "));
  }
  for (const auto& failure : report.pointer_mirror_failures)
    text += fmt::format("\n  pointer not written: {}", failure);
  return text;
}

std::string sync_text(const ws::exchange::SyncReport& report) {
  // The handoff count comes from inbound_count, while the lines below come from the handoffs list.
  // Conflicts are not mentioned in this text; the sync command returns them afterwards through
  // conflict_message.
  std::string text =
      fmt::format("Synced {} file(s) and {} handoff(s)", report.pulled.size(), report.inbound_count);
  for (const auto& pulled : report.pulled)
    text += fmt::format("\n  {} {}", short_digest(pulled.sha256), pulled.path);
  for (const auto& handoff : report.handoffs) text += fmt::format("\n  handoff {}", handoff.path);
  text += handoff_failure_lines(report.handoff_failures);
  return text;
}

std::string drop_text(const ws::exchange::DropReport& report) {
  std::string text = fmt::format("Dropped {} path(s) from the workspace index, {} absent, commit {}",
                                 report.dropped.size(), report.skipped_absent.size(), report.commit_mode);
  for (const auto& path : report.dropped) text += fmt::format("\n  {}", path);
  // A path that was not in the index is only reported, whereas contended paths also make the drop
  // command fail after this text is printed.
  if (!report.skipped_absent.empty())
    text += fmt::format("\n  not in the index: {}", fmt::join(report.skipped_absent, ", "));
  if (!report.contended.empty())
    text += fmt::format("\n  left in the index, another host committed first: {}",
                        fmt::join(report.contended, ", "));
  return text;
}

std::string index_text(const ws::exchange::IndexReport& report) {
  std::string text = fmt::format("Index: manifest {} file(s), pointer mirror {} file(s), {} drift",
                                 report.manifest_files, report.pointer_files, report.drift_count);
  for (const auto& drift : report.drift)
    text += fmt::format("\n  {} manifest {} pointer {}", drift.path, drift.manifest, drift.pointer);
  return text;
}

std::string handoff_push_text(const ws::exchange::HandoffPushReport& report) {
  if (report.idempotent_replay)
    return fmt::format("Handoff {} was already published; nothing changed", report.key);
  return fmt::format("Handoff published: {}", report.key);
}

std::string handoff_pull_text(const ws::exchange::HandoffPull& pull) {
  // Failures are appended below in either case, so "No new handoffs" can still be followed by
  // handoffs that were skipped.
  std::string text = pull.handoffs.empty() ? std::string("No new handoffs")
                                           : fmt::format("{} inbound handoff(s):", pull.handoffs.size());
  for (const auto& handoff : pull.handoffs) text += fmt::format("\n  {}", handoff.path);
  text += handoff_failure_lines(pull.failures);
  return text;
}

core::Json handoff_pull_json(const ws::exchange::HandoffPull& pull) {
  core::Json report = core::Json::object();
  report["handoffs"] = core::codec::to_json(pull.handoffs);
  // Counts only the handoffs taken, not the failures. The cast gives the JSON number a fixed width
  // whatever size_t is on the platform.
  report["inbound_count"] = static_cast<uint64_t>(pull.handoffs.size());
  if (!pull.failures.empty()) report["handoff_failures"] = pull.failures;
  return report;
}

core::Status print_backend_line(Output& out, core::Json report, const ws::state::ExchangeContext& context,
                                std::chrono::steady_clock::time_point started, bool json,
                                const std::string& text) {
  // Taken after the command has done its work, so it covers everything since `started` except
  // writing the output itself.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The clamp has to come before the cast, because a negative count would turn into a huge
  // unsigned number.
  const uint64_t elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count()));
  const uint64_t requests = ws::exchange::store_request_count(context);
  const std::string backend = ws::exchange::describe_store(context);
  if (!json) {
    return out.write(
        fmt::format("{}\n  backend {} | {} request(s) | {}ms\n", text, backend, requests, elapsed_ms));
  }
  // The report was taken by value, so adding these keys leaves the caller's copy as it was.
  report["backend"] = backend;
  report["backend_requests"] = requests;
  report["elapsed_ms"] = elapsed_ms;
  return emit_output(out, report, text, true);
}

// Puts each path into exactly one of four groups and joins one sentence per non-empty group with
// "; ". Call it with at least one conflict: an empty list would give a SourceStale error with no
// text.
core::Error conflict_message(const std::vector<ws::state::FileConflict>& conflicts,
                             const std::vector<std::string>& overtaken) {
  // The base tells which side moved: still the local file, only the workspace
  // did; still the workspace's, only this machine did.
  std::vector<std::string> both, theirs, ours, lost;
  // With base A, local A and remote B count as theirs, local B and remote A as ours, and local B
  // and remote C as both. Without a base there is nothing to compare with, so the file also lands
  // in both.
  for (const auto& conflict : conflicts) {
    // Tested before the digests, because an overtaken path needs its own advice whichever side the
    // base says has moved.
    if (std::ranges::find(overtaken, conflict.path) != overtaken.end()) {
      lost.push_back(conflict.path);
    } else if (conflict.expected_remote && conflict.expected_remote == conflict.local) {
      theirs.push_back(conflict.path);
    } else if (conflict.expected_remote && conflict.expected_remote == conflict.actual_remote) {
      ours.push_back(conflict.path);
    } else {
      both.push_back(conflict.path);
    }
  }
  std::vector<std::string> parts;
  if (!both.empty())
    parts.push_back(fmt::format("{} tracked file(s) changed on both sides, so nothing was overwritten: {}",
                                both.size(), fmt::join(both, ", ")));
  if (!theirs.empty())
    parts.push_back(
        fmt::format("{} tracked file(s) changed only on the other side; run `kiv workspace sync` first: {}",
                    theirs.size(), fmt::join(theirs, ", ")));
  if (!ours.empty())
    parts.push_back(fmt::format(
        "{} tracked file(s) changed only on this machine, so sync left them; run `kiv workspace publish` to "
        "send them: {}",
        ours.size(), fmt::join(ours, ", ")));
  if (!lost.empty())
    parts.push_back(fmt::format(
        "{} tracked file(s) were published by another host while this publish ran, so nothing was "
        "overwritten: {}; run `kiv workspace sync`, settle these files by hand, then run `kiv workspace "
        "publish` "
        "again",
        lost.size(), fmt::join(lost, ", ")));
  std::string text = fmt::format("{}", fmt::join(parts, "; "));
  // Nothing of this machine's is at stake: its view of the workspace is only behind.
  if (both.empty() && ours.empty() && lost.empty()) return core::Error::source_stale(std::move(text));
  // One path in any of the other three groups makes the whole error a WorkspaceConflict, even if
  // the remaining files are only behind.
  return core::Error::workspace_conflict(std::move(text));
}

core::Error contended_message(const std::vector<std::string>& paths) {
  return core::Error::workspace_contended(
      fmt::format("{} file(s) were left unpublished because another host committed the index every time: {}. "
                  "Nothing was overwritten and nothing is lost - publish again.",
                  paths.size(), fmt::join(paths, ", ")));
}

}  // namespace kiv::cli::workspace
