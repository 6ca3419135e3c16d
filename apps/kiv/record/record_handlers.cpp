/*
 * Records evidence from a caller's draft file and shows single evidence records and decisions.
 * read_evidence_draft reads, parses and screens the file, converts prepared names, decodes the
 * draft and settles its branch. run_evidence_add opens the project first, because the draft needs
 * its root, store and current branch, then hands the draft on. The two show functions open a
 * refreshed snapshot, build the answer from what their handler found and check the snapshot
 * revision before printing.
 */
#include "kiv/record/record_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/query/evidence_currency.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/input_document.hpp"
#include "kiv/common/project_handle.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/opened_read.hpp"

namespace kiv::cli::inline record {
namespace {

using core::Json;

// The member names an object draft may have. A field added to EvidenceDraft must be added here
// too, or objects that use it are refused. The names work and branch are missing because
// read_prepared_names has replaced or removed them by the time of the check.
constexpr std::array<std::string_view, 12> kDraftFields = {
    "external_key", "work_item_key", "evidence_type", "level", "summary",   "locator",
    "sha256",       "source_sha",    "command",       "scope", "branch_id", "verified_at"};

// The first entries of a list, as a JSON array.
Json first_entries(const std::vector<std::string>& list) {
  // The minimum keeps the end iterator inside the list: 25 entries give the first 20, 3 give all
  // 3, and an empty list gives an empty array. The cast is to the signed type that iterator
  // offsets use.
  const auto shown = static_cast<std::ptrdiff_t>(std::min(list.size(), kShownListEntries));
  return Json(std::vector<std::string>(list.begin(), list.begin() + shown));
}

// Absence becomes an explicit null, so the key is present in every answer.
Json optional_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The member names of the `evidence` object `work prepare-completion` prints
// (and the MCP evidence tool takes) turned into the draft's own: `work` is
// the work item's key; `branch`, a selector or null, is taken out and
// returned, since it needs the store to become a branch id.
core::Result<std::optional<Json>> read_prepared_names(Json& value) {
  // The array form has no member names to convert. Any other non-object also passes untouched and
  // is left for the decoding to judge.
  if (!value.is_object()) return std::optional<Json>();
  if (auto work = value.find("work"); work != value.end()) {
    if (value.contains("work_item_key"))
      return core::fail(
          core::Error::invalid_input("evidence input names its work item twice (work and work_item_key)"));
    // Turns {"work": "W-1"} into {"work_item_key": "W-1"}. The type of the value is not checked
    // here; decoding the draft does that. The old name must go, or the unknown-field check would
    // refuse it.
    value["work_item_key"] = std::move(*work);
    value.erase("work");
  }
  auto branch = value.find("branch");
  if (branch == value.end()) return std::optional<Json>();
  // Looks at presence, not value, so a branch_id of null beside branch is refused as well.
  if (value.contains("branch_id"))
    return core::fail(
        core::Error::invalid_input("evidence input names its branch twice (branch and branch_id)"));
  if (!branch->is_null() && !branch->is_string())
    return core::fail(core::Error::invalid_input("evidence input does not match its schema"));
  // The result has three states: an empty optional when no branch was given, an optional holding
  // null, or one holding the selector text. The member is erased so that it does not reach the
  // unknown-field check.
  std::optional<Json> selector(std::move(*branch));
  value.erase("branch");
  return selector;
}

}  // namespace

core::Result<store::evidence::EvidenceDraft> read_evidence_draft(
    const std::filesystem::path& file, const std::filesystem::path& database,
    const std::optional<std::string>& current_branch, const BranchResolver& resolve_branch) {
  // The oversize message comes from check_read_limit, so it is worded like other read limits. The
  // callback takes the error of a check that must fail, so it is meant only for sizes above the
  // limit.
  const InputDocumentRules rules{
      .limit = kMaxEvidenceInputBytes,
      .not_regular = "evidence input must be a regular JSON file",
      .too_large = [](uint64_t size) { return check_read_limit(size, kMaxEvidenceInputBytes).error(); }};
  KIV_TRY_ASSIGN(const std::string bytes, read_input_document(file, database, rules));
  auto value = core::json::parse(bytes);
  if (!value) return core::fail(core::Error::invalid_input("invalid evidence input JSON"));
  // Screens the parsed document before its members are interpreted, so a refused one is neither
  // decoded nor resolved against the store.
  KIV_TRY(core::secrets::reject_secret_value(*value));
  // Must come before the field check below, which knows only the draft's own names.
  KIV_TRY_ASSIGN(const std::optional<Json> selector, read_prepared_names(*value));
  bool names_branch = false;
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      // Checked ahead of decoding so that a misspelt name gets an error of its own instead of the
      // general schema mismatch.
      if (std::ranges::find(kDraftFields, key) == kDraftFields.end())
        return core::fail(core::codec::mismatch_error(
            "unknown evidence input field",
            core::codec::unknown_field(key, {kDraftFields.begin(), kDraftFields.end()})));
    }
    // Noted from the JSON because a null and a missing branch_id both decode to an empty optional.
    // With {"branch_id": null} the draft stays on the main line; without the member it takes the
    // project's current branch.
    names_branch = value->contains("branch_id");
  }
  auto draft = core::codec::read<store::evidence::EvidenceDraft>(*value);
  if (!draft)
    return core::fail(core::codec::mismatch_error("evidence input does not match its schema", draft.error()));
  // An explicit null member means the main line; the array form has no way
  // to say that apart from "not given", so there a null takes the current branch.
  if (!names_branch && !draft->branch_id) draft->branch_id = current_branch;
  // Replaces only the current branch filled in just above, since branch and branch_id cannot both
  // be given. A null selector keeps that branch; a text one may also resolve to none, the main
  // line.
  if (selector && selector->is_string()) {
    KIV_TRY_ASSIGN(draft->branch_id, resolve_branch(selector->get<std::string>()));
  }
  return std::move(*draft);
}

core::Status run_evidence_add(
    Frame& frame, const evidence_args::Add& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceAdd> handler) {
  // The expected revision is used twice, here on opening and again in the handler call that
  // records the draft.
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_write(frame.globals.project, args.expected_revision));
  // An absolute path replaces the root; a relative one never depends on the working directory.
  KIV_TRY_ASSIGN(const store::evidence::EvidenceDraft draft,
                 read_evidence_draft(read.root / args.input, read.root / ".kiv" / "state.db",
                                     read.project.current_branch_id, [&read](const std::string& selector) {
                                       // Captures read by reference, which holds because the
                                       // resolver is used only during this call.
                                       return runtime::select_branch(read.store, read.project, selector);
                                     }));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  KIV_TRY_ASSIGN(const auto recorded, handler(project, args.expected_revision, draft));
  const core::Evidence& evidence = recorded.value;
  // Taken from the recorded event, as read.project was loaded before the write.
  const uint64_t revision = recorded.event.project_revision;
  Json out = read_envelope_json(read, revision);
  out["evidence"] = core::codec::to_json(evidence);
  out["event_id"] = recorded.event.id;
  // Tells the reader that hashes, command and verification time are the caller's word.
  out["validation_basis"] = "caller_supplied_bindings";
  const std::string text = fmt::format(
      "Evidence: {} ({})\nReport: {}\nRevision: {}\nVerification bindings recorded as supplied; no command "
      "executed.",
      evidence.external_key, evidence.id, evidence.locator, revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_evidence_show(
    Frame& frame, const evidence_args::Show& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceShow> handler) {
  // Comes first so that a malformed value fails before the project is opened and refreshed.
  KIV_TRY(check_source_sha(args.source_sha));
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_snapshot(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::records::ShownEvidence found, handler(opened_read(read), args));
  const core::query::EvidenceCurrencyReport& currency = found.currency;
  const core::Evidence& evidence = currency.evidence;
  const std::optional<core::SourceFreshness>& freshness = currency.source_freshness;

  // Screened once and used in both forms, so JSON and text show the same excerpt.
  const std::string summary = screen_display_text(evidence.summary);
  // Missing values appear as null. The scope is cut while scope_total keeps the full count: with
  // 25 entries the array has 20 and the total says 25.
  const Json shown{
      {"id", evidence.id},
      {"external_key", evidence.external_key},
      {"type", evidence.evidence_type},
      {"level", core::codec::to_json(evidence.level)},
      {"summary", summary},
      {"locator", evidence.locator},
      {"sha256", optional_value(evidence.sha256)},
      {"source_sha", optional_value(evidence.source_sha)},
      {"command", evidence.command ? Json(screen_display_text(*evidence.command)) : Json(nullptr)},
      {"scope", first_entries(evidence.scope)},
      {"scope_total", evidence.scope.size()},
      {"work_item_id", optional_value(evidence.work_item_id)},
      {"branch_id", optional_value(evidence.branch_id)},
      {"verified_at", evidence.verified_at ? Json(*evidence.verified_at) : Json(nullptr)},
      {"source_ref", evidence.source_ref ? core::codec::to_json(*evidence.source_ref) : Json(nullptr)},
      {"freshness", freshness ? core::codec::to_json(*freshness) : Json(nullptr)},
      {"revision", evidence.revision}};
  const Json currency_value = core::codec::evidence_currency_to_value(currency.currency);
  Json out = read_envelope_json(read, read.project.project_revision);
  out["evidence"] = shown;
  out["currency"] = currency_value;
  out["missing_bindings"] = currency.missing_bindings;
  out["reasons"] = currency.reasons;
  std::string text =
      fmt::format("Evidence: {} ({})\nSummary: {}\nReport: {}\nCurrency: {}\nMissing bindings: {}",
                  evidence.external_key, evidence.id, summary, evidence.locator,
                  core::json::compact(currency_value), fmt::join(currency.missing_bindings, ", "));
  // Content appears in either form only when the handler returned it.
  if (found.content) {
    out["content"] = *found.content;
    // True only if the record has a sha256; without one there is no registered hash to compare the
    // content with.
    out["content_hash_verified"] = evidence.sha256.has_value();
    text += "\n\n" + *found.content;
  }
  // Stands after the last use of the handler's data, so a failed check discards the whole answer,
  // content included.
  KIV_TRY(verify_snapshot_revision(read));
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_decision_show(
    Frame& frame, const DecisionShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DecisionShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_snapshot(frame.globals.project));
  KIV_TRY_ASSIGN(const auto found, handler(opened_read(read), args.id));
  const core::Decision& decision = found.record;
  const core::ProjectionMeta& meta = decision.meta;
  Json shown;
  std::string body;
  if (args.full) {
    shown = core::codec::to_json(decision);
    // Sets both keys by hand so that the full form shows null for an absent value, just as the
    // short form does.
    if (!decision.adoption) shown["adoption"] = nullptr;
    if (!decision.superseded_by) shown["superseded_by"] = nullptr;
    // Measures the pretty-printed decision, with the nulls just added but without the envelope and
    // source reference. A record over the limit is refused, not shortened.
    KIV_TRY(check_read_limit(core::json::pretty(shown).size(), args.max_bytes));
    body = fmt::format("{}\n\nRationale: {}", decision.decision, decision.rationale);
  } else {
    // Serves as the JSON summary and as the body of the text form. The byte limit is not consulted
    // in this branch.
    body = screen_display_text(decision.decision);
    shown = Json{{"id", meta.id},
                 {"external_key", meta.external_key},
                 {"title", screen_display_text(decision.title)},
                 {"status", core::codec::to_json(decision.status)},
                 {"adoption", decision.adoption ? core::codec::to_json(*decision.adoption) : Json(nullptr)},
                 {"superseded_by",
                  decision.superseded_by ? core::codec::to_json(*decision.superseded_by) : Json(nullptr)},
                 {"summary", body},
                 {"affected_keys", first_entries(decision.affected_keys)},
                 {"affected_keys_total", decision.affected_keys.size()},
                 {"paths", first_entries(decision.paths)},
                 {"paths_total", decision.paths.size()},
                 {"revision", meta.revision}};
  }
  Json out = read_envelope_json(read, read.project.project_revision);
  // Moving is fine here because the text below is built from decision, meta and body, not from
  // shown.
  out["decision"] = std::move(shown);
  out["source_ref"] = core::codec::to_json(meta.source_ref);
  out["freshness"] = core::codec::to_json(found.source->freshness);
  KIV_TRY(verify_snapshot_revision(read));
  // The text prints the raw status, while the JSON carries the encoded one, so the two can be
  // worded differently.
  const std::string text = fmt::format("Decision: {} ({})\nStatus: {}\n{}\nSource: {}", meta.external_key,
                                       meta.id, decision.raw_status, body, meta.source_ref.locator);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::record
// clang-format on
