/*
 * Prints the documents of the two prepare commands and decides whether the command succeeds. Each
 * command opens a snapshot, requires a complete refresh and hands the read to its handler; both
 * documents then meet in render_prepare_output, which checks the read once more, merges its
 * metadata, prints, and fails last if the context is marked incomplete. The text form is built
 * from the same JSON document by path lookups that give null for an absent value, so one renderer
 * serves documents of different shapes.
 */
#include "kiv/work/work_prepare.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/ledger.hpp"
#include "runtime/response_view/response_view.hpp"

namespace kiv::cli::inline work {
namespace {

using core::Json;
using runtime::operations::Operation;

// An unset option becomes JSON null, so its key stays in the replay record.
Json optional_json(const auto& value) {
  return value ? Json(*value) : Json(nullptr);
}

// What a caller runs again to get the full view the summary or action shaped.
Json replay_record(const PrepareArgs& args) {
  // The view is always full here, whatever the caller asked for, so a replay takes the branch that
  // leaves the document unshaped.
  return Json{{"basis", "fresh query; compare project_revision and context_hash"},
              {"branch", optional_json(args.branch)},
              {"budget", optional_json(args.budget)},
              {"command", "work prepare"},
              {"goals", args.goal},
              {"response_view", "full"},
              {"session", optional_json(args.session)},
              {"source_sha", optional_json(args.source_sha)},
              {"work", args.work}};
}

// Goes down one key at a time and gives null as soon as a level is not an object or lacks the key.
// The pointer leads into the document, so it must not outlive it or be kept across a change to it.
const Json* find_path(const Json& document, std::initializer_list<const char*> keys) {
  const Json* at = &document;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// The context's completeness flag, when the document carries one.
std::optional<bool> context_complete(const Json& document) {
  const Json* complete = find_path(document, {"context", "completeness", "complete"});
  // No flag and a flag of another type both give nullopt, which the callers treat differently:
  // run_work_prepare counts it as not ok, while render_prepare_output fails on an explicit false
  // alone.
  if (complete == nullptr || !complete->is_boolean()) return std::nullopt;
  return complete->get<bool>();
}

std::string compact_at(const Json& document, std::initializer_list<const char*> keys) {
  const Json* value = find_path(document, keys);
  return core::json::compact(value == nullptr ? Json(nullptr) : *value);
}

// After a verification document's JSON, what its next steps take, which that document holds deep inside:
// the evidence to record and the completion input of the work. Empty for any other document.
std::string verification_summary(const Json& document) {
  const Json* evidence = find_path(document, {"evidence"});
  const Json* completion = find_path(document, {"completion"});
  // Evidence must be an object, but completion has to be present and nothing more.
  if (evidence == nullptr || completion == nullptr || !evidence->is_object()) return {};
  return "Evidence to record: " + compact_at(document, {"evidence", "external_key"}) + " (" +
         compact_at(document, {"evidence", "level"}) + ") of the report " +
         compact_at(document, {"evidence", "locator"}) + ", sha256 " +
         compact_at(document, {"evidence", "sha256"}) +
         "; kiv evidence add records it\nCompletion input of " + compact_at(document, {"evidence", "work"}) +
         ", for kiv work complete --input once the evidence is recorded: " +
         core::json::compact(*completion) + "\n";
}

std::string prepare_text(const Json& document) {
  std::string text;
  if (document.contains("guidance")) {
    text = "Stage: " + compact_at(document, {"stage"}) +
           "\nWhen: " + compact_at(document, {"guidance", "when"}) +
           "\nBasis: " + compact_at(document, {"guidance", "basis"}) +
           "\nNext: " + compact_at(document, {"guidance", "next_action"}) +
           "\nRecheck: " + compact_at(document, {"guidance", "recheck"}) + "\n";
  } else {
    text = "Stage: " + compact_at(document, {"stage"}) +
           "\nNext action: " + compact_at(document, {"next_action"}) + "\n";
  }
  const Json* rendered = find_path(document, {"context", "work_context", "rendered_context"});
  if (rendered != nullptr && rendered->is_string()) {
    text += rendered->get<std::string>() + "\n";
    // Management is added by hand because the rendered context takes the place of the full JSON,
    // which would have held it.
    if (const auto management = document.find("management"); management != document.end())
      text += "Management: " + core::json::pretty(*management) + "\n";
  } else {
    text += core::json::pretty(document) + "\n";
    text += verification_summary(document);
  }
  return text;
}

}  // namespace

core::Status render_prepare_output(Frame& frame, Json document, ProjectRead& read) {
  KIV_TRY(verify_snapshot_revision(read));
  KIV_TRY(require_source_refresh(read));
  document.update(read_metadata_json(read));
  // An empty optional does not equal false, so a document without the flag passes.
  const bool incomplete = context_complete(document) == false;
  // Set after the metadata merge, so that no key from the metadata can overwrite it.
  if (incomplete) document["ok"] = false;
  const std::string text = frame.globals.json ? std::string() : prepare_text(document);
  KIV_TRY(emit_output(frame.out, document, without_final_newline(text), frame.globals.json));
  if (incomplete)
    return core::fail(core::Error::context_incomplete("resolve required context gaps before execution"));
  return {};
}

core::Status run_work_prepare(Frame& frame, const PrepareArgs& args,
                              runtime::operations::HandlerOf<Operation::WorkPrepare> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, false));
  KIV_TRY(require_source_refresh(read));
  KIV_TRY_ASSIGN(Json document, handler(opened_read(read), args));
  if (args.response_view != "full") {
    // Written before the summary is shaped, so the shaping receives a document that already has
    // its ok value.
    document["ok"] = context_complete(document).value_or(false);
    if (args.response_view == "summary")
      document = runtime::response_view::shape_response_view(std::move(document));
    // Looked up after the shaping, which replaces the whole document and would leave an earlier
    // iterator dangling.
    if (auto view = document.find("response_view"); view != document.end() && view->is_object())
      (*view)["full_result"] = replay_record(args);
  }
  return render_prepare_output(frame, std::move(document), read);
}

core::Status run_work_prepare_completion(
    Frame& frame, const CompletionArgs& args,
    runtime::operations::HandlerOf<Operation::WorkPrepareCompletion> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, false));
  KIV_TRY(require_source_refresh(read));
  // The arguments are turned into a request after the refresh check, so a stale source is reported
  // ahead of a bad argument.
  KIV_TRY_ASSIGN(const runtime::workflow::VerificationReportRequest request,
                 runtime::workflow::completion_request(args));
  KIV_TRY_ASSIGN(Json document, handler(opened_read(read), request));
  return render_prepare_output(frame, std::move(document), read);
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
