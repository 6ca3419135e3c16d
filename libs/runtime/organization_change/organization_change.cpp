#include "runtime/organization_change/organization_change.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/editing/organization_edit.hpp"
#include "source/editing/write_target.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::runtime::organization_change {
namespace {

using core::Json;
using store::opening::StoreHandle;

constexpr uint64_t kConfigurationBound = 4194304;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxScope = 100;
constexpr std::string_view kLedgerAdapter = "yaml-ledger-v1";
constexpr mutation::RecoveryFileMessages kOrganizationFile{
    .oversized = "invalid or oversized organization file", .grew = "organization file grew beyond its bound"};

core::Result<std::string> fingerprint_configuration(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string bytes,
                 mutation::read_bounded_recovery_file(root / ".kiv" / "project.toml", kConfigurationBound,
                                                      kOrganizationFile));
  return core::hash::sha256_fingerprint(bytes);
}

// A catalog's JSON form without what the same content projects differently from another place: source
// references at any depth, and edge ids.
Json strip_source_refs(Json value) {
  if (value.is_object()) {
    value.erase("source_ref");
    for (auto& [key, member] : value.items()) member = strip_source_refs(std::move(member));
  } else if (value.is_array()) {
    for (auto& element : value) element = strip_source_refs(std::move(element));
  }
  return value;
}
Json projected_form(const core::Catalog& catalog) {
  Json json = strip_source_refs(core::codec::to_json(catalog));
  if (auto edges = json.find("edges"); edges != json.end() && edges->is_array())
    for (auto& edge : *edges)
      if (edge.is_object()) edge.erase("id");
  return json;
}

Json member_or_null(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

core::Status validate_organization_values(StoreHandle& store, const std::string& project_id,
                                          const Json& after) {
  const Json phase = member_or_null(after, "phase");
  const Json scope = member_or_null(after, "scope");
  const Json focus = member_or_null(after, "focus");
  for (const char* name : {"phase", "focus", "next_action"}) {
    const Json value = member_or_null(after, name);
    if (value.is_null()) continue;
    if (!value.is_string() || core::text::is_blank(value.get_ref<const std::string&>()) ||
        value.get_ref<const std::string&>().size() > kMaxTextBytes)
      return core::fail(
          core::Error::invalid_input(fmt::format("{} must be a bounded nonempty string or null", name)));
  }
  if (phase.is_string()) {
    KIV_TRY_ASSIGN(auto plan, store::projection::find_projected_plan(store.connection, project_id,
                                                                     phase.get<std::string>()));
    if (plan.source->freshness != core::SourceFreshness::Fresh)
      return core::fail(core::Error::source_stale("phase source is stale"));
  }
  std::set<std::string> scoped;
  if (!scope.is_null()) {
    if (!scope.is_array() || scope.size() > kMaxScope)
      return core::fail(core::Error::invalid_input("scope requires up to 100 exact work keys"));
    for (const Json& entry : scope) {
      if (!entry.is_string()) return core::fail(core::Error::invalid_input("scope requires work keys"));
      KIV_TRY(store::work::find_work_item_by_key(store, project_id, entry.get<std::string>()));
      if (!scoped.insert(entry.get<std::string>()).second)
        return core::fail(core::Error::invalid_input("duplicate scope work key"));
    }
  }
  if (focus.is_string()) {
    const std::string key = focus.get<std::string>();
    KIV_TRY_ASSIGN(auto item, store::work::find_work_item_by_key(store, project_id, key));
    const core::WorkStatus status = item.record.status;
    if (item.record.archived || status == core::WorkStatus::Completed ||
        status == core::WorkStatus::Cancelled || status == core::WorkStatus::Unknown)
      return core::fail(core::Error::invalid_transition(
          "current focus requires nonterminal, recognized source work; use domain actions to reopen it"));
    if (scope.is_array() && !scoped.contains(key))
      return core::fail(core::Error::source_conflict("focus is outside the selected scope"));
    if (phase.is_string() && item.record.milestone != phase.get<std::string>())
      return core::fail(
          core::Error::source_conflict("focus and phase disagree with the source work milestone"));
  }
  return {};
}

core::Status check_projection_unchanged(StoreHandle& store, const store::records::Source& source,
                                        const source::proposals::ProposalSource& loaded,
                                        const std::string& after) {
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(source.adapter));
  const source::projection::ProjectionContext context{
      .source = {source.id, source.project_id, source.locator, source.revision}, .object_ids = known};
  KIV_TRY_ASSIGN(core::Catalog before, adapter->parse(loaded.snapshot, context, loaded.spec));
  KIV_TRY_ASSIGN(core::Catalog edited, adapter->parse(source::editing::after_snapshot(loaded.snapshot, after),
                                                      context, loaded.spec));
  if (projected_form(before) != projected_form(edited))
    return core::fail(core::Error::mutation_unsupported(
        "organization metadata cannot alter projected entities, lifecycle, acceptance or evidence"));
  return {};
}

core::Status check_request(const OrganizationChange& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::validate_host_actor(request.actor));
  KIV_TRY(organization_directory_name(request.request_key));
  if (request.version != 1 || core::text::is_blank(request.reason) || request.reason.size() > kMaxTextBytes)
    return core::fail(core::Error::invalid_input("organization version 1 and bounded reason required"));
  return {};
}

core::Status write_organization_receipt(const std::filesystem::path& root, const std::string& name,
                                        const Receipt& receipt, bool first) {
  const std::string text = core::codec::to_text(receipt);
  KIV_TRY(mutation::check_recovery_bound(text, kReceiptBound));
  if (first) {
    // The directory appears only with its receipt in it.
    KIV_TRY_ASSIGN(mutation::PreparingDirectory directory, mutation::prepare_mutation_directory(root));
    KIV_TRY(mutation::write_new_file(directory.fd(), "receipt.json", text));
    KIV_TRY(std::move(directory).publish(name));
    return {};
  }
  KIV_TRY_ASSIGN(platform::UniqueFd directory,
                 source::access::open_exact_directory(root / ".kiv" / "mutations" / name));
  return mutation::replace_receipt(directory.get(), text);
}

// The write step of apply and recover: the source lock, then the store's source-transition lock; the
// ledger replaced only from its recorded before text, the re-index under the held lock.
core::Result<OrganizationOutcome> write_organization_change(StoreHandle& store,
                                                            const std::filesystem::path& root,
                                                            const std::string& name, Receipt receipt,
                                                            uint64_t expected) {
  const Plan& plan = receipt.plan;
  KIV_TRY_ASSIGN(mutation::SourceLockGuard source_lock,
                 mutation::check_source_lock_named(root, plan.source.id));
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard transition_lock, store::sources::acquire_source_lock(store));
  KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected));
  KIV_TRY_ASSIGN(std::string configuration, fingerprint_configuration(root));
  if (configuration != plan.configuration_fingerprint)
    return core::fail(
        core::Error::source_conflict("organization configuration changed; preserve the receipt for review"));
  KIV_TRY_ASSIGN(store::records::Source row,
                 store::sources::find_active_source(store, plan.project_id, plan.source.id));
  if (row.config != plan.source.config || row.locator != plan.source.locator)
    return core::fail(core::Error::source_conflict("organization source binding changed"));
  KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                 source::proposals::load_proposal_source(root, row));
  const std::string& current = loaded.snapshot.bytes;
  if (current == plan.before && plan.before != plan.after) {
    KIV_TRY_ASSIGN(Plan replanned, build_organization_plan(store, root, plan.request));
    if (replanned.after != plan.after || replanned.path != plan.path)
      return core::fail(core::Error::source_conflict("organization plan no longer matches"));
    // A writer killed between staging and install leaves its temporary file; only one holding exactly
    // this change's after text is ours to remove.
    KIV_TRY(mutation::remove_stale_temporaries(plan.path, plan.after));
    KIV_TRY_ASSIGN(mutation::TargetMode mode, mutation::target_mode(plan.path));
    KIV_TRY_ASSIGN(mutation::StagedReplacement staged,
                   mutation::stage_replacement(plan.path, plan.after, mode.mode));
    KIV_TRY_ASSIGN(source::proposals::ProposalSource again,
                   source::proposals::load_proposal_source(root, row));
    if (again.snapshot.bytes != current)
      return core::fail(core::Error::source_conflict("organization source changed before write"));
    KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected));
    KIV_TRY(staged.install_replacing());
  } else if (current != plan.after) {
    return core::fail(
        core::Error::source_conflict("source differs from both recorded states; preserve external changes"));
  }
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                 source::indexer::refresh_sources_checked(
                     store, root, manifest, source::indexer::IndexMode::Refresh, transition_lock));
  if (!summary.ok)
    return core::fail(core::Error::source_stale(
        "organization file may be saved; inspect receipt and recover after fixing source issues"));
  receipt.phase = std::string(mutation::kPhaseCompleted);
  receipt.project_revision = summary.project_revision;
  KIV_TRY(write_organization_receipt(root, name, receipt, false));
  return OrganizationOutcome{.receipt = std::move(receipt), .source_written = true};
}

core::Result<mutation::SourceLockGuard> request_lock(const std::filesystem::path& root,
                                                     const std::string& name) {
  return mutation::check_source_lock(root, name + ".lock", std::nullopt);
}

}  // namespace

core::Result<Plan> build_organization_plan(StoreHandle& store, const std::filesystem::path& root_path,
                                           const OrganizationChange& request) {
  KIV_TRY(check_request(request));
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, located.project.id));
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.locator, a.id) < std::tie(b.domain, b.locator, b.id);
  });
  const std::string source_id = core::ulid::canonical(request.source_id);
  std::optional<source::proposals::ProposalSource> ledger;
  for (const store::records::Source& source : sources) {
    if (source.freshness != core::SourceFreshness::Fresh)
      return core::fail(
          core::Error::source_stale("refresh all registered sources before organization changes"));
    KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                   source::proposals::load_proposal_source(root, source));
    if (loaded.snapshot.fingerprint != source.fingerprint)
      return core::fail(core::Error::source_conflict("registered source changed; refresh and preview again"));
    if (source.id == source_id) ledger = std::move(loaded);
  }
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(store, located.project.id, source_id));
  if (source.adapter != kLedgerAdapter || source.role != "primary")
    return core::fail(
        core::Error::mutation_unsupported("organization metadata requires a primary YAML ledger"));
  if (source.fingerprint != request.source_fingerprint)
    return core::fail(core::Error::source_conflict("organization source fingerprint changed"));
  if (!ledger) {
    KIV_TRY_ASSIGN(ledger, source::proposals::load_proposal_source(root, source));
  }
  const auto* file = std::get_if<source::locator::FileLocator>(&ledger->location);
  if (file == nullptr)
    return core::fail(core::Error::mutation_unsupported("organization changes require a local file source"));
  KIV_TRY_ASSIGN(const bool runtime_owned,
                 source::editing::is_runtime_file(root.string(), file->path.string()));
  if (runtime_owned)
    return core::fail(core::Error::mutation_unsupported("runtime paths are not business metadata"));
  KIV_TRY_ASSIGN(std::string_view before, source::locator::screened_text(ledger->snapshot));
  KIV_TRY_ASSIGN(source::editing::OrganizationEdit edit,
                 source::editing::apply_organization_edit(before, request.mapping, request.values));
  KIV_TRY(validate_organization_values(store, located.project.id, edit.after));
  KIV_TRY(check_projection_unchanged(store, source, *ledger, edit.text));
  KIV_TRY_ASSIGN(std::string configuration, fingerprint_configuration(root));

  Json preview = Json::object();
  preview["acceptance_changes"] = 0;
  preview["after"] = edit.after;
  preview["after_fingerprint"] = core::hash::sha256_fingerprint(edit.text);
  preview["before"] = edit.before;
  preview["can_apply"] = true;
  preview["configuration_fingerprint"] = configuration;
  preview["entity_changes"] = 0;
  preview["mapping"] = core::codec::to_json(request.mapping);
  preview["operation"] = "organization.change";
  preview["project_id"] = located.project.id;
  preview["project_revision"] = located.project.project_revision;
  preview["request_fingerprint"] = fingerprint_request(request);
  preview["request_key"] = request.request_key;
  preview["source_fingerprint"] = source.fingerprint;
  preview["source_id"] = source.id;
  preview["source_revision"] = source.revision;
  preview["version"] = 1;
  preview["fingerprint"] = fingerprint_value(preview);
  return Plan{.root = root.string(),
              .project_id = located.project.id,
              .project_revision = located.project.project_revision,
              .source = std::move(source),
              .configuration_fingerprint = std::move(configuration),
              .request = request,
              .path = file->path.string(),
              .before = std::string(before),
              .after = std::move(edit.text),
              .preview = std::move(preview)};
}

core::Result<std::optional<Receipt>> load_organization_receipt(const std::filesystem::path& root,
                                                               std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string name, organization_directory_name(request_key));
  const std::string not_directory =
      fmt::format("{}: mutation recovery directory must be a real directory", name);
  KIV_TRY_ASSIGN(std::optional<std::string> found,
                 mutation::read_mutation_receipt(root, name, kReceiptBound,
                                                 {.not_directory = not_directory,
                                                  .file = kOrganizationFile,
                                                  .missing = mutation::MissingReceipt::Absent}));
  if (!found) return std::optional<Receipt>{};
  const std::string& text = *found;
  auto read = core::codec::read_text<Receipt>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  Receipt receipt = std::move(*read);
  const Plan& plan = receipt.plan;
  const Json& preview = plan.preview;
  if (!preview.is_object() || std::filesystem::path(plan.root) != root ||
      plan.request.request_key != request_key ||
      member_or_null(preview, "after_fingerprint") != core::hash::sha256_fingerprint(plan.after) ||
      plan.source.fingerprint != core::hash::sha256_fingerprint(plan.before) ||
      member_or_null(preview, "request_fingerprint") != fingerprint_request(plan.request))
    return core::fail(core::Error::source_conflict("organization receipt binding differs"));
  Json rest = preview;
  const Json recorded = member_or_null(rest, "fingerprint");
  rest.erase("fingerprint");
  if (recorded != fingerprint_value(rest))
    return core::fail(core::Error::source_conflict("organization preview changed"));
  return std::optional<Receipt>{std::move(receipt)};
}

std::string organization_receipt_path(std::string_view name) {
  return fmt::format(".kiv/mutations/{}/receipt.json", name);
}

core::Result<OrganizationMetadata> show_organization_metadata(
    StoreHandle& store, const std::filesystem::path& root_path, std::string_view source_id,
    const std::map<std::string, std::string>& mapping) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  KIV_TRY_ASSIGN(
      store::records::Source source,
      store::sources::find_active_source(store, located.project.id, core::ulid::canonical(source_id)));
  if (source.adapter != kLedgerAdapter)
    return core::fail(core::Error::unsupported_op("organization mapping requires YAML"));
  KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                 source::proposals::load_proposal_source(located.root, source));
  if (source.freshness != core::SourceFreshness::Fresh || loaded.snapshot.fingerprint != source.fingerprint)
    return core::fail(
        core::Error::source_stale("organization source changed; reindex before reading current annotations"));
  KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(loaded.snapshot));
  KIV_TRY_ASSIGN(Json fields, source::editing::plan_organization_edit(text, mapping));
  return OrganizationMetadata{.project_id = located.project.id,
                              .project_revision = located.project.project_revision,
                              .source = std::move(source),
                              .mapping = mapping,
                              .fields = std::move(fields)};
}

core::Result<OrganizationOutcome> apply_organization_change(StoreHandle& store,
                                                            const std::filesystem::path& root_path,
                                                            const OrganizationChange& request,
                                                            uint64_t expected_revision,
                                                            std::string_view expected_preview) {
  KIV_TRY_ASSIGN(std::string name, organization_directory_name(request.request_key));
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  KIV_TRY_ASSIGN(mutation::SourceLockGuard request_guard, request_lock(located.root, name));
  KIV_TRY_ASSIGN(std::optional<Receipt> existing,
                 load_organization_receipt(located.root, request.request_key));
  if (existing) {
    if (fingerprint_request(existing->plan.request) != fingerprint_request(request) ||
        member_or_null(existing->plan.preview, "fingerprint") != expected_preview)
      return core::fail(core::Error::source_conflict("request key belongs to a different organization plan"));
    if (existing->phase != mutation::kPhaseCompleted)
      return core::fail(
          core::Error::mutation_conflict("organization request is pending; inspect and recover explicitly"));
    return OrganizationOutcome{.receipt = std::move(*existing), .replayed = true};
  }
  KIV_TRY_ASSIGN(Plan plan, build_organization_plan(store, located.root, request));
  if (expected_revision != plan.project_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, plan.project_revision));
  if (member_or_null(plan.preview, "fingerprint") != expected_preview)
    return core::fail(core::Error::source_conflict("organization preview is stale"));
  Receipt receipt{.plan = std::move(plan),
                  .phase = std::string(mutation::kPhasePrepared),
                  .project_revision = expected_revision};
  KIV_TRY(write_organization_receipt(located.root, name, receipt, true));
  return write_organization_change(store, located.root, name, std::move(receipt), expected_revision);
}

core::Result<OrganizationOutcome> inspect_organization_change(StoreHandle& store,
                                                              const std::filesystem::path& root_path,
                                                              std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root_path));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt, load_organization_receipt(canonical, request_key));
  if (!receipt) return core::fail(core::Error::not_found("organization request"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, canonical));
  if (project.id != receipt->plan.project_id)
    return core::fail(core::Error::source_conflict("organization project identity changed"));
  return OrganizationOutcome{.receipt = std::move(*receipt)};
}

core::Result<OrganizationOutcome> recover_organization_change(StoreHandle& store,
                                                              const std::filesystem::path& root_path,
                                                              std::string_view request_key,
                                                              uint64_t expected_revision) {
  KIV_TRY_ASSIGN(std::string name, organization_directory_name(request_key));
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root_path));
  const std::filesystem::path root(canonical);
  KIV_TRY_ASSIGN(mutation::SourceLockGuard request_guard, request_lock(root, name));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt, load_organization_receipt(root, request_key));
  if (!receipt) return core::fail(core::Error::not_found("organization request"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, canonical));
  if (project.id != receipt->plan.project_id)
    return core::fail(core::Error::source_conflict("organization project changed"));
  if (project.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, project.project_revision));
  if (receipt->phase == mutation::kPhaseCompleted) return OrganizationOutcome{.receipt = std::move(*receipt)};
  return write_organization_change(store, root, name, std::move(*receipt), expected_revision);
}

}  // namespace kiv::runtime::organization_change
