/*
 * Prints one source, or a page of its history, from a project opened for reading. The show command
 * builds its whole JSON and text first, then checks that the project revision did not move, and
 * only then prints. A read overtaken by a writer thus ends in an error with no output. History
 * leaves all of this to the shared page runner.
 */
#include "kiv/sources/source_reads.hpp"

#include <fmt/format.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/common/history_page.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/source_maintenance/source_operations.hpp"

namespace kiv::cli::inline sources {

using core::Json;

core::Status run_source_show(
    Frame& frame, const SourceRead& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::source_maintenance::ShownSource shown, handler(opened_read(read), args));
  const store::records::Source& source = shown.found.source;
  Json out = read_envelope_json(read, read.project.project_revision);
  out["source"] = core::codec::to_json(source);
  out["active"] = shown.found.active;
  out["content_included"] = args.content;
  out["freshness_basis"] = "last_recorded_source_state";
  // These members exist only when the handler returned content, so a consumer must test for them.
  // content_included, set above, repeats the request.
  if (shown.content) {
    const runtime::source_maintenance::SourceContent& content = *shown.content;
    out["lines"] = content.lines ? Json::array({content.lines->first, content.lines->last}) : Json(nullptr);
    out["content"] = content.text;
    out["content_locator"] = content.locator;
    out["content_fingerprint_verified"] = true;
  }
  KIV_TRY(verify_snapshot_revision(read));
  std::string text = fmt::format("{} {} r{} {}\n", source.id, source.domain, source.revision, source.locator);
  text += shown.content ? shown.content->text : std::string("Content omitted; use --content to read it.");
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_source_history(
    Frame& frame, const SourceHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceHistory> handler) {
  return run_history_page<runtime::operations::Operation::SourceHistory>(frame, args, handler);
}

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
