// Store calls of the command line alone: kiv init, which no tool offers, takes the root made canonical.
#include "kiv/onboarding/init_command.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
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
Json mapping_value(const source::manifest::Manifest& mapping, const std::map<size_t, uint64_t>& undeclared) {
  Json value = core::codec::to_json(mapping);
  Json& sources = value["sources"];
  for (const auto& [index, count] : undeclared)
    if (index < sources.size()) sources[index]["decisions_without_applicability"] = count;
  return value;
}

std::string undeclared_line(uint64_t count) {
  if (count == 0) return "# 0 accepted decisions here declare no applicability";
  // Paths are compared only with work items whose own paths list files; the work keys serve every item.
  return fmt::format(
      "# {} accepted decision{} here declare{} no applicability: add affected_keys: [\"*\"] (every work "
      "item) or the keys of the work it governs to {} front matter (paths: [\"src/**\"] serves only work "
      "items whose own paths list files), or every work context stays incomplete",
      count, count == 1 ? "" : "s", count == 1 ? "s" : "", count == 1 ? "its" : "each one's");
}

// The manifest text with one comment line closing the table of each decisions folder: how many of its
// accepted decisions declare no applicability.
std::string annotated_toml(std::string_view toml, const std::map<size_t, uint64_t>& undeclared) {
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

core::Status print_source_preview(Frame& frame, const SourceInitPreview& shown) {
  const Json toml = shown.manifest_toml ? Json(*shown.manifest_toml) : Json(nullptr);
  const Json object = {{"status", "preview"},
                       {"configuration_exists", shown.configuration_exists},
                       {"requires_accept", true},
                       {"preview", shown.plan},
                       {"candidates", core::codec::to_json(shown.candidates)},
                       {"ambiguous_domains", shown.ambiguous_domains},
                       {"authority_mapping",
                        shown.proposed ? mapping_value(*shown.proposed, shown.undeclared_decisions) : Json()},
                       {"manifest_toml", toml}};
  if (frame.globals.json) return frame.out.write(core::json::pretty(object) + "\n");
  std::string out = "Source authority mapping preview (no files changed).\n";
  if (toml.is_string()) {
    out += "\n" + annotated_toml(toml.get_ref<const std::string&>(), shown.undeclared_decisions) +
           "\nUse init --accept with this mapping to initialize.\n";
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

// The line that accepts the previewed plan, when the plan can apply: none while the mapping is ambiguous or
// the plan cannot apply yet (its next action says what comes first).
Json intake_accept_command(const GlobalOptions& globals, const InitInput& input, const IntakePreview& shown) {
  const bool applicable = !shown.plan.is_object() || shown.plan.value("can_apply", true);
  const auto fingerprint = shown.plan.is_object() ? shown.plan.find("fingerprint") : shown.plan.end();
  if (!shown.draft.ambiguous_domains.empty() || !applicable || fingerprint == shown.plan.end() ||
      !fingerprint->is_string())
    return nullptr;
  return intake_accept_line(globals, input, fingerprint->get<std::string>());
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
  if (const auto* shown = std::get_if<SourceInitPreview>(&result)) return print_source_preview(frame, *shown);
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
