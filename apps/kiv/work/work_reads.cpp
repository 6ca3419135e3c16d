// Store calls of the command line alone: a work item's text names its source's freshness.
#include "kiv/work/work_reads.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/frame/read_frame.hpp"
#include "kiv/status/status_command.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::cli::inline work {
namespace {

using core::Json;

// The text of `work show`; `detail` is the command's JSON, whose evidence
// groups it lists.
std::string work_show_text(const WorkShowInput& input, const store::work::WorkReadiness& readiness,
                           const Json& detail) {
  const core::WorkItem& work = readiness.item.record;
  std::string text = fmt::format(
      "{} — {}\nStatus: {}; ready: {}; revision: {} (project {})\nSummary: {}\nBlocker: {}\n", input.id,
      work.title, work.raw_status, readiness.ready, work.meta.revision, readiness.item.project_revision,
      screen_display_text(work.summary.empty() ? work.title : work.summary), work.blocker.value_or("none"));
  // The source's own next action in full: the shortened one is what the note would point here for.
  text += render_work_text(detail["progress"], work.next_action);
  for (const store::work::WorkBlocker& blocker : readiness.blockers) {
    text += fmt::format("{} [{}]: {}\n", blocker.code, blocker.work_item_key, blocker.detail);
  }
  if (const auto activation = detail.find("activation"); activation != detail.end())
    text += fmt::format("Next: {}\n", (*activation)["next_action"].get<std::string>());
  text += "Acceptance:\n";
  for (const std::string& criterion : work.acceptance) text += fmt::format("- {}\n", criterion);
  text +=
      fmt::format("Dependencies: {}; decisions: {}; evidence: {}\n", detail["required_dependencies"].size(),
                  detail["decisions"].size(), detail["evidence"].size());
  text +=
      fmt::format("Source: {} r{} ({})\n", work.meta.source_ref.locator, work.meta.source_ref.source_revision,
                  store::work::freshness_word(readiness.item.source->freshness));
  for (const Json& group : detail["evidence_groups"]) {
    text += fmt::format("Evidence: {}\n", group["locator"].get<std::string>());
    for (const Json& record : group["records"]) {
      const Json& sha = record["source_sha"];
      text += fmt::format("  {}: {} / {}; source SHA: {}; missing bindings: {}\n",
                          record["external_key"].get<std::string>(), record["level"].get<std::string>(),
                          record["currency"].get<std::string>(),
                          sha.is_string() ? sha.get<std::string>() : "unknown",
                          core::json::compact(record["missing_bindings"]));
    }
  }
  return text;
}

}  // namespace

core::Status run_work_show(Frame& frame, const WorkShowInput& input,
                           runtime::operations::HandlerOf<runtime::operations::Operation::WorkShow> handler) {
  KIV_TRY(check_source_sha(input.source_sha));
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, input.cached));
  KIV_TRY_ASSIGN(runtime::work_rows::WorkDetail found, handler(opened_read(read), input));
  const store::work::WorkReadiness& readiness = found.readiness;
  Json detail = read_metadata_json(read);
  detail.update(found.value);

  KIV_TRY(verify_snapshot_revision(read));
  const std::string text = frame.globals.json ? std::string() : work_show_text(input, readiness, detail);
  KIV_TRY(emit_output(frame.out, detail, without_final_newline(text), frame.globals.json));
  return require_source_refresh(read);
}

core::Status run_work_graph(
    Frame& frame, const WorkGraphInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkGraph> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, false));
  KIV_TRY_ASSIGN(Json graph, handler(opened_read(read), input));
  KIV_TRY(verify_snapshot_revision(read));
  // Unlike the other reads, a graph of an incomplete projection is not shown at all.
  KIV_TRY(require_source_refresh(read));
  graph.update(read_metadata_json(read));  // the read's keys replace the graph's own
  return emit_output(frame.out, graph, {}, true);
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
