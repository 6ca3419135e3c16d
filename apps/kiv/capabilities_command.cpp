// Store calls of the command line alone: kiv capabilities names the schema versions its stores upgrade from.
#include "kiv/capabilities_command.hpp"

#include <set>

#include "core/codec/record_layout.hpp"
#include "source/manifest/manifest.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::core::codec {
using cli::CapabilitiesInput;
// Both members are marked as defaulted in the layout. Whatever values they end up with still go
// through check_request before anything is printed.
KIV_RECORD_LAYOUT(CapabilitiesInput,
                  .fields = {field<&R::protocol_version>().defaulted(), field<&R::require>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

using core::Json;
using List = std::initializer_list<std::string_view>;

// A row of the capability table. It owns nothing: the views point at string literals, and each
// initializer_list refers to a backing array that lives as long as the table, because the rows are
// initialized in place at namespace scope. A row built in a function must not be kept in this form
// after the function returns, since its lists could then refer to arrays that are gone.
struct Capability {
  std::string_view id;
  List commands;
  List limitations;
};

// Every row is available in this build.
const Capability kCapabilities[] = {
    {"runtime.matched_snapshot",
     {"runtime binding", "runtime backup", "runtime check", "runtime restore-preview", "runtime restore",
      "runtime restore-status", "runtime restore-recover"},
     {"same_root", "same_executable_bytes", "matching_sources_and_known_runtime_files",
      "database_only_restore", "explicit_offline", "new_files_preserved", "external_host_state_excluded"}},
    {"query.summary",
     {"status --view summary"},
     {"explicit_scope", "source_counts_are_not_acceptance", "details_on_demand"}},
    {"organization.mapped_metadata",
     {"organization preview", "organization change", "organization status", "organization recover"},
     {"primary_yaml", "explicit_mapping", "no_entity_or_acceptance_changes", "exact_preview"}},
    {"source.read", {"source list", "source show"}, {"registered_sources_only", "bounded_body_reads"}},
    {"source.refresh",
     {"source scan", "source reindex", "source history"},
     {"may_write_runtime", "partial_failure_requires_retry"}},
    {"source.changes",
     {"source changes"},
     {"read_only_event_window", "consumer_owns_success_cursor", "current_failures_are_not_retirements"}},
    {"intake.reviewed_draft",
     {"init", "intake inspect"},
     {"explicit_accept", "draft_fingerprint_checked", "effect_binding_requires_expected_preview"}},
    {"intake.exact_preview", {"init"}, {"requires_expected_preview", "individual_files_only"}},
    {"intake.semantic_preflight",
     {"init", "source configure"},
     {"captured_bytes", "no_project_writes", "execution_readiness_separate", "bounded_temporary_snapshot"}},
    {"source.relocate",
     {"source relocate", "source relocate-status", "source relocate-recover"},
     {"single_relative_file", "unchanged_contents", "stable_object_keys", "explicit_preview",
      "recoverable_not_filesystem_atomic"}},
    {"source.configure",
     {"source configure", "source configure-status"},
     {"existing_project_identity_preserved", "requires_expected_preview", "projection_can_partially_fail"}},
    {"query.coherent_snapshot",
     {"status", "ready", "work show", "object list", "search", "context compile"},
     {"source_transition_wait_bounded", "query_revision_is_a_snapshot",
      "source_fingerprint_excludes_runtime_events", "cached_mode_does_not_verify_current_sources"}},
    {"work.read", {"work show", "ready", "status"}, {"summaries_are_not_a_complete_catalog"}},
    {"object.read", {"object show", "decision show"}, {"explicit_object_reference", "bounded_body_reads"}},
    {"project.catalog",
     {"object list"},
     {"revision_bound_pages", "retired_is_not_archived", "summaries_only_bodies_are_opt_in"}},
    {"history.cursor", {"event history", "source history", "work history"}, {"revision_bound_cursor"}},
    {"context.compile", {"context compile"}, {"may_write_runtime", "incomplete_or_over_budget_is_failure"}},
    {"session.checkpoint", {"session checkpoint"}, {"explicit_session", "caller_supplied_digest"}},
    {"session.resume",
     {"session resume", "recovery inspect"},
     {"inspect_is_separate_from_resume", "not_native_client_resume"}},
    {"client.lifecycle.generic",
     {"client bind", "client progress", "client hook"},
     {"documented_lifecycle_events_only", "no_required_hook_installation"}},
    {"execution.external.register",
     {"execution register", "execution show"},
     {"external_reference_unverified", "not_managed_execution"}},
    {"execution.managed",
     {"execution run", "execution inspect"},
     {"local_supervisor", "project_scoped_operation_key"}},
    {"execution.external.report",
     {"execution report", "execution report-status", "execution inspect"},
     {"host_supplied_provenance", "never_promotes_managed_or_verified", "request_key_idempotent"}},
    {"artifact.managed",
     {"artifact add", "artifact show", "artifact cat"},
     {"add_copies_content", "bounded_authorized_reads"}},
    {"evidence.read_write",
     {"evidence add", "evidence show"},
     {"registration_is_not_verification", "command_field_is_not_executed"}},
    {"mutation.yaml.record",
     {"proposal create", "proposal apply"},
     {"supported_fields_only", "field_spans_preserve_unrelated_bytes", "state_requires_domain_action",
      "single_file"}},
    {"mutation.yaml.lossless_fields",
     {"proposal apply"},
     {"supported_yaml_shapes_only", "scalar_style_when_representable", "domain_actions_still_required"}},
    {"mutation.work.create",
     {"work create", "work create-status", "work create-recover"},
     {"registered_yaml_or_supported_markdown_ledger", "exact_preview_and_revision", "stable_request_key",
      "draft_state_not_executable"}},
    {"mutation.markdown",
     {"document change", "host save", "work create", "work progress"},
     {"finite_stable_id_ledger_records", "registered_document_bodies"}},
    {"mutation.markdown.document",
     {"document change", "document status", "document recover"},
     {"single_file", "registered_sources_only", "exact_preview_and_revision",
      "preserve_identity_and_lifecycle", "draft_no_clobber"}},
    {"mutation.human_save",
     {"host save", "host status", "host recover"},
     {"registered_sources_only", "provenance_is_not_authentication", "domain_guards_retained",
      "single_file"}},
    {"mutation.ai_apply",
     {"host preview", "host save"},
     {"exact_reviewed_preview_required", "stable_request_identity"}},
    {"mutation.work.activate_draft",
     {"host save"},
     {"draft_only", "declared_structure_and_dependencies_required", "not_completion"}},
    {"mutation.batch.ledger",
     {"batch change", "batch status", "batch recover"},
     {"single_source", "all_operations_preflight", "exact_preview_and_revision",
      "draft_import_explicit_duplicates"}},
    {"mutation.work.archive",
     {"batch change"},
     {"separate_from_lifecycle", "dependency_and_claim_guards", "identity_and_history_preserved"}},
    {"mutation.multi_file",
     {"batch change", "batch status", "batch recover"},
     {"all_targets_preflight", "per_file_durable_steps", "not_filesystem_atomic",
      "existing_registered_documents_and_one_ledger"}},
    {"mutation.decision.adopt",
     {"batch change"},
     {"explicit_version_bound_decisions", "finite_yaml_frontmatter", "preserve_old_document",
      "changed_content_invalidates_approval"}},
    {"completion.engineering",
     {"work complete"},
     {"session_and_claim_required", "source_sha_and_acceptance_evidence_required"}},
    {"workflow.prepare",
     {"work prepare"},
     {"required_context_preserved", "explicit_consumption", "no_automatic_claim"}},
    {"workflow.response_summary",
     {"work prepare --response-view summary", "work progress --response-view summary",
      "work complete --response-view summary"},
     {"optional_presentation", "full_required_context", "errors_unchanged", "stored_receipts_unchanged"}},
    {"workflow.action_guidance",
     {"work prepare --response-view action"},
     {"one_conditional_action", "guidance_max_1024_bytes", "required_context_preserved",
      "full_and_summary_compatible"}},
    {"client.compaction",
     {"session compaction observe", "session compaction inspect", "session compaction defer"},
     {"host_reported_completed_compaction", "unknown_metrics_preserved", "native_compaction_unchanged",
      "no_automatic_session_switch"}},
    {"work.management",
     {"work assess", "work manage"},
     {"attributed_observations", "no_automatic_downgrade", "completion_policy_unchanged"}},
    {"work.graph",
     {"work graph"},
     {"complete_dependency_closure", "source_bound_impact", "no_execution_admission"}},
    {"completion.prepare",
     {"work prepare-completion"},
     {"actual_local_report", "caller_asserted_level", "no_execution_or_completion"}},
    {"completion.user_confirmation",
     {"host save"},
     {"explicit_scoped_policy_v1", "human_provenance_required", "separate_from_engineering_verification"}},
};

// A fixed string, unlike the architecture below, which follows the target the compiler builds for.
constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
// Other targets still build and report "unknown" instead of stopping the compilation.
constexpr std::string_view kArch = "unknown";
#endif

// This limit and the next one are also written out as numbers in the error text of check_request,
// so a new value has to be entered there as well.
constexpr size_t kMaxRequired = 100;
constexpr size_t kMaxIdBytes = 128;

// Copies the views into a JSON array of strings and keeps their order. Starting from Json::array()
// makes an empty list come out as [] and not as null.
Json texts(List list) {
  Json out = Json::array();
  for (auto t : list) out.push_back(std::string(t));
  return out;
}

// Checks only the form of an ID, not whether the table has it. "source.read" passes, "source read"
// fails on the space, and an empty string or one of 129 bytes fails on length.
bool identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  // The loop goes byte by byte, so a non-ASCII character in UTF-8 fails at its first byte, which
  // is 128 or higher and outside the ranges below.
  for (unsigned char c : id) {
    // The ranges are spelled out so that the answer does not depend on the locale, as isalnum
    // would. Dot and underscore have to stay allowed because table IDs such as
    // "intake.reviewed_draft" use them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Scans the table for an exact, case-sensitive match and returns nullptr if there is none. The
// pointer refers to the static table, so the caller does not free it. Should two rows share an ID,
// the first one is found.
const Capability* find_capability(std::string_view id) {
  for (const auto& c : kCapabilities) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Judges a request in a fixed order: protocol version, form of the list, then whether the IDs are
// known. The first failing stage decides the error, so a request with a wrong version and an
// unknown ID is reported as a protocol error.
core::Status check_request(const CapabilitiesInput& input) {
  // The version must be equal, so both older and newer numbers are refused. The error carries the
  // one version that is accepted.
  if (input.protocol_version != kHostProtocolVersion) {
    return core::fail(core::Error::protocol_unsupported(input.protocol_version, {kHostProtocolVersion}));
  }
  // The count is taken from the list as sent, before duplicates are removed, so 101 copies of one
  // valid ID are refused.
  bool syntax_ok = input.require.size() <= kMaxRequired;
  // Once the flag is false, the && skips further identifier calls. The loop still runs to its end,
  // but the result can no longer turn true.
  for (const auto& id : input.require) syntax_ok = syntax_ok && identifier(id);
  if (!syntax_ok) {
    return core::fail(core::Error::invalid_input(
        "require accepts at most 100 capability IDs of 1..128 ASCII identifier characters"));
  }
  // Gathers the unknown IDs so that one error can name them together, instead of making the host
  // discover them one at a time.
  std::vector<std::string> unknown;
  // The set removes duplicates and sorts, so the error does not depend on the order of the
  // request. A list of "zeta", "work.read", "alpha", "zeta" leaves "alpha" and "zeta" as unknown.
  for (const auto& id : std::set<std::string>(input.require.begin(), input.require.end())) {
    if (find_capability(id) == nullptr) unknown.push_back(id);
  }
  // Every row of this build is available, so nothing is ever "unsupported".
  if (!unknown.empty()) return core::fail(core::Error::capability_unavailable(std::move(unknown), {}));
  // An empty require list also ends here, since it asks for nothing beyond the protocol version.
  return {};
}

}  // namespace

// Describes one source adapter by its ID alone. An ID that is not named here is not an error: it
// gets the "document_body_only" mode and no lossless field write.
Json adapter_capability_row(std::string_view adapter_id) {
  std::string_view write_mode = "document_body_only";
  // The two tests exclude each other, so their order does not matter.
  if (adapter_id == "yaml-ledger-v1") write_mode = "lossless_supported_fields";
  if (adapter_id == "markdown-ledger-v1") write_mode = "stable_id_table_or_checklist";
  // The flag repeats the two IDs tested above. Another adapter with field writes needs its ID both
  // there and here, or its mode and its flag will disagree.
  return Json{{"id", std::string(adapter_id)},
              {"lossless_field_write", adapter_id == "yaml-ledger-v1" || adapter_id == "markdown-ledger-v1"},
              {"read", true},
              {"write_mode", std::string(write_mode)}};
}

// Builds the whole answer from constants and tables of the program, without opening a project or a
// store. It takes no request, so callers check theirs beforehand.
Json capabilities_json() {
  Json capabilities = Json::array();
  // Rows come out in table order, and "available" is written as a literal because the table holds
  // no such state.
  for (const auto& c : kCapabilities) {
    capabilities.push_back(Json{{"id", std::string(c.id)},
                                {"available", true},
                                {"commands", texts(c.commands)},
                                {"limitations", texts(c.limitations)}});
  }
  Json adapters = Json::array();
  // The list of adapters comes from the source manifest, so an entry added there appears here
  // without a change to this function.
  for (auto id : source::manifest::kAdapters) adapters.push_back(adapter_capability_row(id));
  // Begins as an array, so the key holds [] when there is no older version to upgrade from.
  Json migrate_from = Json::array();
  // The older schemas a host may count on this build to upgrade.
  for (int64_t v : store::schema::upgradable_versions()) migrate_from.push_back(v);
  // The two write flags, the exit codes and the stream names are literals that tell a host how to
  // call the program. They are not derived from the code that acts on them, so a change to that
  // behaviour has to be repeated here. The read-only list holds just the current schema version,
  // while older ones appear under the migration key.
  return Json{
      {"ok", true},
      {"protocol", Json{{"name", "kiv.host"}, {"version", kHostProtocolVersion}}},
      {"program", Json{{"name", "kiv"},
                       {"version", std::string(kVersion)},
                       {"os", std::string(kOs)},
                       {"arch", std::string(kArch)}}},
      {"database", Json{{"schema_version", store::schema::kSchemaVersion},
                        {"read_only_schema_versions", Json::array({store::schema::kSchemaVersion})},
                        {"migrate_from_schema_versions", std::move(migrate_from)},
                        {"newer_schema_policy", "reject_without_migration"},
                        {"schema_validation_required", true}}},
      {"source_adapters", std::move(adapters)},
      {"capabilities", std::move(capabilities)},
      {"source_write_performed", false},
      {"runtime_write_performed", false},
      {"scope", "build_capabilities_not_project_authorization"},
      {"invocation", Json{{"transport", "argv"},
                          {"json_flag", "--json"},
                          {"success_stream", "stdout"},
                          {"error_stream", "stderr"},
                          {"exit_codes", Json{{"success", 0}, {"runtime_error", 1}, {"usage_error", 2}}},
                          {"partial_result_policy", "stdout_may_accompany_nonzero_exit"},
                          {"timeout_policy", "outcome_unknown_inspect_before_retry"}}},
  };
}

// Checks the request before any output, so a host that requires an unknown capability gets an
// error and no partial list.
core::Status run_capabilities(Frame& frame, const CapabilitiesInput& input) {
  KIV_TRY(check_request(input));
  // The JSON form is the full description. It is built only when asked for and ends with a
  // newline.
  if (frame.globals.json) return frame.out.write(core::json::pretty(capabilities_json()) + "\n");
  std::string text =
      "kiv " + std::string(kVersion) + " \u2014 host protocol " + std::to_string(kHostProtocolVersion) + "\n";
  // The text form gives one line per row, such as "source.read: available". Commands and
  // limitations are left to the JSON form.
  for (const auto& c : kCapabilities) text += std::string(c.id) + ": available\n";
  return frame.out.write(text);
}

}  // namespace kiv::cli
