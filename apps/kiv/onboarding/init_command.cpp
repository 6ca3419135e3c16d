// Store calls of the command line alone: kiv init, which no tool offers, takes the root made canonical.
#include "kiv/onboarding/init_command.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/onboarding/scan_text.hpp"
#include "runtime/organization/intake_guidance.hpp"
#include "source/access/exact_read.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::onboarding {
namespace {

using core::Json;
using runtime::onboarding::InitializedProject;
using runtime::onboarding::IntakePreview;
using runtime::onboarding::SourceInitPreview;

// The proposed mapping, each decisions folder with how many of its accepted decisions declare no
// applicability.
Json mapping_value(const source::manifest::Manifest& mapping,
                   const std::map<size_t, runtime::onboarding::UndeclaredDecisions>& undeclared) {
  Json value = core::codec::to_json(mapping);
  Json& sources = value["sources"];
  for (const auto& [index, found] : undeclared)
    if (index < sources.size()) sources[index]["decisions_without_applicability"] = found.count;
  return value;
}

std::string undeclared_line(const runtime::onboarding::UndeclaredDecisions& found) {
  const uint64_t count = found.count;
  if (count == 0) return "# 0 accepted decisions here declare no applicability";
  // The narrower repairs first, and what the widest costs: every statement in every work context. Paths are
  // compared only with work items whose own paths list files; the work keys serve every item.
  return fmt::format(
      "# {} accepted decision{} here declare{} no applicability, or every work context stays incomplete: add "
      "to {} front matter the keys of the work it governs (affected_keys: [\"KEY\"]) or the files it "
      "governs (paths: [\"src/**\"], which serves only work items whose own paths list files); "
      "affected_keys: [\"*\"] (every work item) puts {} in every work context, about {} tokens of the {} a "
      "context is compiled within by default",
      count, count == 1 ? "" : "s", count == 1 ? "s" : "", count == 1 ? "its" : "each one's",
      count == 1 ? "its statement" : "all their statements", found.tokens, context::kDefaultTokenBudget);
}

// The manifest text with one comment line closing the table of each decisions folder: how many of its
// accepted decisions declare no applicability.
std::string annotated_toml(std::string_view toml,
                           const std::map<size_t, runtime::onboarding::UndeclaredDecisions>& undeclared) {
  constexpr std::string_view kTable = "[[sources]]";
  std::vector<size_t> starts;
  for (size_t at = 0; at < toml.size();) {
    if (toml.substr(at).starts_with(kTable)) starts.push_back(at);
    const size_t nl = toml.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    auto it = undeclared.find(i);
    if (it == undeclared.end()) continue;
    size_t end = i + 1 < starts.size() ? starts[i + 1] : toml.size();
    // After the table's last line, before the blank lines that part it from the next.
    while (end > starts[i] && (toml[end - 1] == '\n' || toml[end - 1] == ' ')) --end;
    out.append(toml.substr(copied, end - copied));
    out += "\n" + undeclared_line(it->second);
    copied = end;
  }
  out.append(toml.substr(copied));
  return out;
}

// The line to run toward the accept of a plan its preview offers: the accept itself (`accept_line`) when
// nothing refuses it; the rebind a moved folder needs first when the store records the project for the
// folder it came from (the accept asks for that rebind); none for any other refusal (the preview says what
// comes first).
Json accept_command(const GlobalOptions& globals, const std::optional<core::Error>& refusal,
                    const std::optional<runtime::onboarding::RecordedElsewhereRoad>& elsewhere,
                    const std::string& accept_line) {
  if (!refusal) return accept_line;
  if (refusal->kind != core::ErrorKind::IntakePreflightRejected || !elsewhere || !elsewhere->rebind)
    return nullptr;
  constexpr std::string_view kProgram = "kiv ";
  std::string_view rebind = *elsewhere->rebind;
  if (rebind.starts_with(kProgram)) rebind.remove_prefix(kProgram.size());
  return kiv_command(globals) + " " + std::string(rebind);
}

std::string plan_fingerprint(const Json& plan) {
  const Json fingerprint = runtime::onboarding::member_or_null(plan, "fingerprint");
  return fingerprint.is_string() ? fingerprint.get<std::string>() : std::string();
}

// The last lines of the text preview: the accept, or what refuses it and comes first.
std::string source_preview_road(const SourceInitPreview& shown) {
  constexpr std::string_view kAccept = "Use init --accept with this mapping to initialize.\n";
  if (!shown.accept_refusal) return std::string(kAccept);
  const core::Error& refusal = *shown.accept_refusal;
  if (refusal.kind == core::ErrorKind::IntakePreflightRejected && shown.recorded_elsewhere)
    return "Not yet: init --accept is refused while this folder's store records the project for another "
           "root: " +
           shown.recorded_elsewhere->refusal + ".\n";
  // The refusal's own text says no source is stale, which answers its code; here no code is shown.
  std::string out = "Not yet: init --accept is refused: " +
                    (refusal.kind == core::ErrorKind::IntakePreflightRejected
                         ? std::string("source preflight rejected this mapping for the source issues below")
                         : refusal.display()) +
                    "\n";
  if (refusal.kind == core::ErrorKind::IntakePreflightRejected) {
    const Json issues = runtime::onboarding::member_or_null(shown.plan, "source_issues");
    for (const Json& issue : issues.is_array() ? issues : Json::array()) {
      const Json message =
          runtime::onboarding::member_or_null(runtime::onboarding::member_or_null(issue, "error"), "message");
      out += "- " + core::source_issue_name(issue) + ": " +
             (message.is_string() ? message.get<std::string>() : std::string()) + "\n";
    }
  }
  return out + "Resolve that, then use init --accept with this mapping to initialize.\n";
}

// The folders of decision records the configuration in place reads none of, each with what to do.
Json unmapped_folders_value(const SourceInitPreview& shown) {
  Json list = Json::array();
  for (const runtime::onboarding::UnmappedDecisionFolder& folder : shown.unmapped_decision_folders)
    list.push_back({{"next_action", runtime::onboarding::unmapped_decision_folder_text(folder)},
                    {"path", folder.path},
                    {"records", folder.records}});
  return list;
}

core::Status print_source_preview(Frame& frame, const SourceInitPreview& shown, const InitInput& input) {
  const Json toml = shown.manifest_toml ? Json(*shown.manifest_toml) : Json(nullptr);
  std::string accept_line = kiv_command(frame.globals) + " init";
  if (input.manifest) accept_line += " --manifest " + core::text::shell_word(*input.manifest);
  accept_line += " --accept --expected-preview " + core::text::shell_word(plan_fingerprint(shown.plan));
  const Json object = {{"status", "preview"},
                       {"configuration_exists", shown.configuration_exists},
                       {"requires_accept", true},
                       {"preview", shown.plan},
                       {"candidates", core::codec::to_json(shown.candidates)},
                       {"ambiguous_domains", shown.ambiguous_domains},
                       {"authority_mapping",
                        shown.proposed ? mapping_value(*shown.proposed, shown.undeclared_decisions) : Json()},
                       {"manifest_toml", toml},
                       {"accept_command", accept_command(frame.globals, shown.accept_refusal,
                                                         shown.recorded_elsewhere, accept_line)},
                       {"unmapped_decision_folders", unmapped_folders_value(shown)}};
  if (frame.globals.json) return frame.out.write(core::json::pretty(object) + "\n");
  std::string out = "Source authority mapping preview (no files changed).\n";
  if (toml.is_string()) {
    out += "\n" + annotated_toml(toml.get_ref<const std::string&>(), shown.undeclared_decisions) + "\n";
    for (const runtime::onboarding::UnmappedDecisionFolder& folder : shown.unmapped_decision_folders)
      out += runtime::onboarding::unmapped_decision_folder_text(folder) + "\n";
    out += source_preview_road(shown);
  } else {
    out += core::json::pretty(object) + "\nSupply an explicit --manifest, then use --accept.\n";
  }
  return frame.out.write(out);
}

Json content_findings_value(const IntakePreview& shown) {
  Json list = Json::array();
  for (const runtime::onboarding::AdvisedFinding& advised : shown.content_findings) {
    const runtime::onboarding::ContentFinding& f = advised.finding;
    list.push_back({{"category", core::codec::to_json(f.category)},
                    {"column", f.column ? Json(*f.column) : Json(nullptr)},
                    {"line", f.line ? Json(*f.line) : Json(nullptr)},
                    {"next_action", advised.next_action},
                    {"path", f.path},
                    {"source", advised.source}});
  }
  return list;
}

// The line that accepts the previewed intake: the preview's own options (a draft it wrote is read back
// instead of written again), then the accept with the reviewed fingerprint.
std::string intake_accept_line(const GlobalOptions& globals, const InitInput& input,
                               std::string_view fingerprint) {
  std::string line = kiv_command(globals) + " init";
  if (input.write_draft)
    line += " --from-draft " + core::text::shell_word(*input.write_draft);
  else if (input.from_draft)
    line += " --from-draft " + core::text::shell_word(*input.from_draft);
  else if (input.goal)
    line += " --goal " + core::text::shell_word(*input.goal);
  for (const std::string& entry : input.status_map) line += " --status-map " + core::text::shell_word(entry);
  for (const std::string& entry : input.field_map) line += " --field-map " + core::text::shell_word(entry);
  return line + " --accept --expected-preview " + core::text::shell_word(fingerprint);
}

// The line that accepts the previewed plan when nothing refuses it (accept_command).
Json intake_accept_command(const GlobalOptions& globals, const InitInput& input, const IntakePreview& shown) {
  return accept_command(globals, shown.accept_refusal, shown.recorded_elsewhere,
                        intake_accept_line(globals, input, plan_fingerprint(shown.plan)));
}

core::Status print_intake_preview(Frame& frame, const IntakePreview& shown, const InitInput& input) {
  Json mapping = nullptr;
  if (shown.draft.ambiguous_domains.empty()) {
    mapping = mapping_value(shown.draft.authority_mapping, shown.undeclared_decisions);
  }
  // accept_command sorts first: the next step stands above the plan.
  const Json preview = {{"accept_command", intake_accept_command(frame.globals, input, shown)},
                        {"ambiguous_domains", shown.draft.ambiguous_domains},
                        {"authority_mapping", std::move(mapping)},
                        {"content_findings", content_findings_value(shown)},
                        {"draft", core::codec::to_json(shown.draft)},
                        {"next_action", shown.next_action},
                        {"organization", core::codec::to_json(shown.organization)},
                        {"preview", shown.plan},
                        {"requires_accept", true},
                        {"status", "preview"}};
  return frame.out.write(core::json::pretty(preview) + "\n");
}

core::Status print_initialized(Frame& frame, const InitializedProject& done) {
  if (frame.globals.json) {
    const Json result = {{"initialized", true},
                         {"configuration_created", done.configuration_created},
                         {"manifest", source::access::path_label(done.manifest_path)},
                         {"authority_mapping", core::codec::to_json(done.manifest.sources)},
                         {"index", core::codec::to_json(done.scan)},
                         {"organization", core::codec::to_json(done.organization)},
                         {"next_action", done.organization.next_action}};
    KIV_TRY(frame.out.write(core::json::pretty(result) + "\n"));
  } else {
    KIV_TRY(frame.out.write("Initialized " + done.manifest.project.name + " using " +
                            source::access::path_label(done.manifest_path) + "\n" +
                            render_source_text(done.scan) +
                            runtime::organization::render_organization_text(done.organization) + "\n"));
  }
  if (!done.scan.ok)
    return core::fail(core::Error::source_stale(
        "project initialized with source issues; resolve them and run source reindex"));
  return {};
}

}  // namespace

core::Status render_init(Frame& frame, const runtime::onboarding::InitResult& result,
                         const InitInput& input) {
  if (const auto* shown = std::get_if<SourceInitPreview>(&result))
    return print_source_preview(frame, *shown, input);
  if (const auto* shown = std::get_if<IntakePreview>(&result))
    return print_intake_preview(frame, *shown, input);
  return print_initialized(frame, std::get<InitializedProject>(result));
}

core::Status run_init(Frame& frame, const InitInput& input,
                      runtime::operations::HandlerOf<runtime::operations::Operation::Init> initialize) {
  KIV_TRY_ASSIGN(const std::string root, store::sources::canonical_root(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::onboarding::InitResult result, initialize(root, input));
  return render_init(frame, result, input);
}

}  // namespace kiv::cli::onboarding
