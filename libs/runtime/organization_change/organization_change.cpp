/*
 * Changes phase, scope, focus and next-action annotations in a project's YAML ledger through a
 * reviewed preview, leaving projected work untouched. Planning reads the ledger, computes the
 * edited text, checks the values against the store and builds a fingerprinted preview without
 * writing. Applying hands the request to the shared mutation protocol, which drives the Writer
 * hooks; write_ledger replaces the file and re-indexes the sources. The receipt carries the whole
 * plan, both ledger texts included, so inspection and recovery work from it rather than from a
 * fresh request. A write depends on the project revision, configuration, source binding and ledger
 * text still agreeing with that plan.
 */
#include "runtime/organization_change/organization_change.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/protocol.hpp"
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

// 4 MiB, the most that is read of project.toml when it is fingerprinted.
constexpr uint64_t kConfigurationBound = 4194304;
// A ledger's texts each fit in half a receipt.
constexpr uint64_t kLedgerBound = kReceiptBound / 2;
// Counted in bytes, not characters, for the reason as well as for phase, focus and next_action;
// 4096 passes and 4097 is rejected.
constexpr size_t kMaxTextBytes = 4096;
// The error text in validate_organization_values spells this number out, so the two have to change
// together.
constexpr size_t kMaxScope = 100;
constexpr std::string_view kLedgerAdapter = "yaml-ledger-v1";
constexpr mutation::RecoveryFileMessages kOrganizationFile{
    .oversized = "invalid or oversized organization file", .grew = "organization file grew beyond its bound"};

// Hashes the raw bytes, so even a comment or whitespace edit in project.toml changes the result.
// plan_for records it and write_ledger compares it again before touching the ledger.
core::Result<std::string> fingerprint_configuration(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string bytes,
                 mutation::read_bounded_recovery_file(root / ".kiv" / "project.toml", kConfigurationBound,
                                                      kOrganizationFile));
  return core::hash::sha256_fingerprint(bytes);
}

// A catalog's JSON form without what the same content projects differently from another place: source
// references at any depth, and edge ids.
Json strip_source_refs(Json value) {
  // Takes its value by copy and moves each child through the recursion, so the caller's object is
  // only affected if it was moved in. For example, {"a":[{"source_ref":1,"x":2}]} becomes
  // {"a":[{"x":2}]}. Scalars fall through unchanged.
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
  // Only the top-level edges array loses its ids. Ids of other projected objects stay in the form,
  // so a changed one counts as a projection change.
  if (auto edges = json.find("edges"); edges != json.end() && edges->is_array())
    for (auto& edge : *edges)
      if (edge.is_object()) edge.erase("id");
  return json;
}

// A missing member and an explicit null look the same to callers, which lets an unset annotation
// and a cleared one share one path.
Json member_or_null(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

// Checks the annotations as they would stand after the edit, not just the values the request sets,
// so an untouched old focus can still make a new phase or scope fail. Null is accepted for each
// field and skips the checks that depend on it.
core::Status validate_organization_values(StoreHandle& store, const std::string& project_id,
                                          const Json& after) {
  const Json phase = member_or_null(after, "phase");
  const Json scope = member_or_null(after, "scope");
  const Json focus = member_or_null(after, "focus");
  // Type and size are settled for the three text fields first; past this loop each is either null
  // or a bounded nonblank string, so is_string() below simply means "set".
  for (const char* name : {"phase", "focus", "next_action"}) {
    const Json value = member_or_null(after, name);
    if (value.is_null()) continue;
    if (!value.is_string() || core::text::is_blank(value.get_ref<const std::string&>()) ||
        value.get_ref<const std::string&>().size() > kMaxTextBytes)
      return core::fail(
          core::Error::invalid_input(fmt::format("{} must be a bounded nonempty string or null", name)));
  }
  if (phase.is_string()) {
    // The phase has to name a plan the projection knows. A failed lookup returns here, before
    // scope or focus is looked at.
    KIV_TRY_ASSIGN(auto plan, store::projection::find_projected_plan(store.connection, project_id,
                                                                     phase.get<std::string>()));
    if (plan.source->freshness != core::SourceFreshness::Fresh)
      return core::fail(core::Error::source_stale("phase source is stale"));
  }
  // Collects the accepted keys, both to catch duplicates and to answer the focus membership test
  // further down.
  std::set<std::string> scoped;
  if (!scope.is_null()) {
    // An empty array is valid here and differs from null: null leaves focus unrestricted, while an
    // empty scope contains no key, so any focus then fails the membership test.
    if (!scope.is_array() || scope.size() > kMaxScope)
      return core::fail(core::Error::invalid_input("scope requires up to 100 exact work keys"));
    for (const Json& entry : scope) {
      if (!entry.is_string()) return core::fail(core::Error::invalid_input("scope requires work keys"));
      // Called for its failure alone: a key that finds no work item ends the validation.
      KIV_TRY(store::work::find_work_item_by_key(store, project_id, entry.get<std::string>()));
      // insert reports false in second for a key already present, so ["A","B","A"] fails at its
      // third entry.
      if (!scoped.insert(entry.get<std::string>()).second)
        return core::fail(core::Error::invalid_input("duplicate scope work key"));
    }
  }
  if (focus.is_string()) {
    const std::string key = focus.get<std::string>();
    KIV_TRY_ASSIGN(auto item, store::work::find_work_item_by_key(store, project_id, key));
    const core::WorkStatus status = item.record.status;
    // Focus has to be work that can still be acted on. An Unknown status is refused along with the
    // finished ones, since it cannot be shown to be open.
    if (item.record.archived || status == core::WorkStatus::Completed ||
        status == core::WorkStatus::Cancelled || status == core::WorkStatus::Unknown)
      return core::fail(core::Error::invalid_transition(
          "current focus requires nonterminal, recognized source work; use domain actions to reopen it"));
    // With scope ["A","B"], focus "B" passes and focus "C" fails; with a null scope this test is
    // skipped and "C" may pass.
    if (scope.is_array() && !scoped.contains(key))
      return core::fail(core::Error::source_conflict("focus is outside the selected scope"));
    // Applies only when both are set: the focused item's milestone must equal the phase string
    // exactly.
    if (phase.is_string() && item.record.milestone != phase.get<std::string>())
      return core::fail(
          core::Error::source_conflict("focus and phase disagree with the source work milestone"));
  }
  return {};
}

// Parses the ledger text before and after the edit with the same adapter and compares the two
// catalogs. An annotation edit that also shifts an entity, status or other projected value is
// refused as unsupported, even if the requested values are themselves valid.
core::Status check_projection_unchanged(StoreHandle& store, const store::records::Source& source,
                                        const source::proposals::ProposalSource& loaded,
                                        const std::string& after) {
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(source.adapter));
  // Both parses share this one context, with the same revision and known object ids, so a
  // difference in the results comes from the text and not from the surroundings.
  const source::projection::ProjectionContext context{
      .source = {source.id, source.project_id, source.locator, source.revision}, .object_ids = known};
  KIV_TRY_ASSIGN(core::Catalog before, adapter->parse(loaded.snapshot, context, loaded.spec));
  // Parses an in-memory snapshot that carries the edited text; the file on disk is not touched.
  KIV_TRY_ASSIGN(core::Catalog edited, adapter->parse(source::editing::after_snapshot(loaded.snapshot, after),
                                                      context, loaded.spec));
  if (projected_form(before) != projected_form(edited))
    return core::fail(core::Error::mutation_unsupported(
        "organization metadata cannot alter projected entities, lifecycle, acceptance or evidence"));
  return {};
}

// Checks that need neither store nor files. Secret values are looked for first, across the whole
// request in JSON form, before other fields are examined.
core::Status check_request(const OrganizationChange& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::validate_host_actor(request.actor));
  // The directory name is discarded; the call is here so that a request key which cannot name a
  // receipt directory fails before planning starts.
  KIV_TRY(organization_directory_name(request.request_key));
  if (request.version != 1 || core::text::is_blank(request.reason) || request.reason.size() > kMaxTextBytes)
    return core::fail(core::Error::invalid_input("organization version 1 and bounded reason required"));
  return {};
}

// The plan of `request` for the located project.
core::Result<Plan> plan_for(StoreHandle& store, const mutation::LocatedProject& located,
                            const OrganizationChange& request);

}  // namespace

// Entry for previews, and also called again by write_ledger just before staging. It writes no
// file. plan_for does not repeat check_request, so a caller that goes to plan_for directly has to
// run that check itself.
core::Result<Plan> build_organization_plan(StoreHandle& store, const std::filesystem::path& root_path,
                                           const OrganizationChange& request) {
  KIV_TRY(check_request(request));
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  return plan_for(store, located, request);
}

namespace {

// Refuses in stages: state of the registered sources, choice of ledger, location of its file, then
// the edit and its values. The preview is built only after every stage has passed, which is why
// its fields can be stated as facts.
core::Result<Plan> plan_for(StoreHandle& store, const mutation::LocatedProject& located,
                            const OrganizationChange& request) {
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, located.project.id));
  // A fixed order by domain, locator and id means that when several sources are stale or changed,
  // the same one is reported on each run, whatever order the store listed them in.
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.locator, a.id) < std::tie(b.domain, b.locator, b.id);
  });
  const std::string source_id = core::ulid::canonical(request.source_id);
  std::optional<source::proposals::ProposalSource> ledger;
  for (const store::records::Source& source : sources) {
    // Every active source has to be fresh, not just the ledger, because phase, scope and focus are
    // checked against work projected from the other sources too.
    if (source.freshness != core::SourceFreshness::Fresh)
      return core::fail(
          core::Error::source_stale("refresh all registered sources before organization changes"));
    KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                   source::proposals::load_proposal_source(root, source));
    // Fresh in the store is not enough: the file may have been edited since it was indexed, so the
    // loaded content is compared with the recorded fingerprint.
    if (loaded.snapshot.fingerprint != source.fingerprint)
      return core::fail(core::Error::source_conflict("registered source changed; refresh and preview again"));
    // Keeps the ledger already read in this pass, so the text that is edited is the same text
    // whose fingerprint was just checked.
    if (source.id == source_id) ledger = std::move(loaded);
  }
  // Looks the source up by id even when the loop has seen it, so an unknown or inactive id gets
  // the store's own error.
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(store, located.project.id, source_id));
  if (source.adapter != kLedgerAdapter || source.role != "primary")
    return core::fail(
        core::Error::mutation_unsupported("organization metadata requires a primary YAML ledger"));
  // The caller states which version of the ledger the request was written for; a ledger indexed
  // anew with other content since then is refused here.
  if (source.fingerprint != request.source_fingerprint)
    return core::fail(core::Error::source_conflict("organization source fingerprint changed"));
  if (!ledger) {
    KIV_TRY_ASSIGN(ledger, source::proposals::load_proposal_source(root, source));
  }
  // get_if gives null when the location holds another kind of locator, so sources that are not
  // plain files stop here.
  const auto* file = std::get_if<source::locator::FileLocator>(&ledger->location);
  if (file == nullptr)
    return core::fail(core::Error::mutation_unsupported("organization changes require a local file source"));
  KIV_TRY_ASSIGN(const bool runtime_owned,
                 source::editing::is_runtime_file(root.string(), file->path.string()));
  if (runtime_owned)
    return core::fail(core::Error::mutation_unsupported("runtime paths are not business metadata"));
  // A view of the text, not a copy made here: ledger has to stay alive until the plan copies it
  // into its own string at the end.
  KIV_TRY_ASSIGN(std::string_view before, source::locator::screened_text(ledger->snapshot));
  KIV_TRY_ASSIGN(source::editing::OrganizationEdit edit,
                 source::editing::apply_organization_edit(before, request.mapping, request.values));
  // Values are checked against edit.after, the merged result, and only then is the costlier double
  // parse run.
  KIV_TRY(validate_organization_values(store, located.project.id, edit.after));
  KIV_TRY(check_projection_unchanged(store, source, *ledger, edit.text));
  KIV_TRY_ASSIGN(std::string configuration, fingerprint_configuration(root));

  Json preview = Json::object();
  // The zeros here and in entity_changes are literals because check_projection_unchanged has
  // already refused an edit that would make them anything else.
  preview["acceptance_changes"] = 0;
  preview["after"] = edit.after;
  preview["after_fingerprint"] = core::hash::sha256_fingerprint(edit.text);
  preview["before"] = edit.before;
  // Can be stated outright, since each reason not to apply has returned an error above.
  preview["can_apply"] = true;
  preview["configuration_fingerprint"] = configuration;
  preview["entity_changes"] = 0;
  preview["mapping"] = core::codec::to_json(request.mapping);
  preview["operation"] = "organization.change";
  preview["project_id"] = located.project.id;
  // Being part of the fingerprinted object, the revision ties the preview to one project state:
  // the same request planned at revision 8 has a different fingerprint from the one planned at 7.
  preview["project_revision"] = located.project.project_revision;
  preview["request_fingerprint"] = fingerprint_request(request);
  preview["request_key"] = request.request_key;
  preview["source_fingerprint"] = source.fingerprint;
  preview["source_id"] = source.id;
  preview["source_revision"] = source.revision;
  preview["version"] = 1;
  // The right side is evaluated before the new key is created, so the hash covers the preview
  // without its own fingerprint. Writer::check_form erases the key before hashing again for the
  // same reason. Fields added after this line would break that check.
  preview["fingerprint"] = fingerprint_value(preview);
  // The moves come last on purpose: source, configuration and edit.text were read for the preview
  // above and are empty or unspecified afterwards.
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

}  // namespace

// The path is relative to the project root; the caller has to join it to the root before opening
// it.
std::string organization_receipt_path(std::string_view name) {
  return fmt::format(".kiv/mutations/{}/receipt.json", name);
}

// Reads the current annotations without planning a change. It looks at one source only, so other
// stale sources do not block it, and it accepts a YAML ledger in any role, where plan_for insists
// on the primary one.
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
  // Either sign of drift is enough: the store marking the source as not fresh, or the file no
  // longer matching the fingerprint that was indexed.
  if (source.freshness != core::SourceFreshness::Fresh || loaded.snapshot.fingerprint != source.fingerprint)
    return core::fail(
        core::Error::source_stale("organization source changed; reindex before reading current annotations"));
  KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(loaded.snapshot));
  // Passes the mapping with no values, so the result is the mapped fields as the text holds them.
  KIV_TRY_ASSIGN(Json fields, source::editing::plan_organization_edit(text, mapping));
  return OrganizationMetadata{.project_id = located.project.id,
                              .project_revision = located.project.project_revision,
                              .source = std::move(source),
                              .mapping = mapping,
                              .fields = std::move(fields)};
}

namespace {

// The organization writer's part of the protocol. Its receipt embeds the ledger's texts and the
// reviewed preview, whose own fingerprint is the plan's; it is written compact.
struct Writer {
  using Receipt = organization_change::Receipt;
  using Outcome = OrganizationOutcome;
  struct Planned {
    Plan plan;
  };

  static constexpr mutation::WriterWords kWords{
      .prefix = "organization-",
      .noun = "organization change",
      .file = kOrganizationFile,
      .missing = mutation::MissingReceipt::Absent,
      .binding = "organization receipt binding differs",
      .different_request = "request key belongs to a different organization plan",
      .pending = "organization request is pending; inspect and recover explicitly",
      .not_found = "organization request",
      .not_accepted = "organization preview is stale"};
  // Qualified with the namespace because the member has the same name as the constant it takes its
  // value from.
  static constexpr uint64_t kReceiptBound = organization_change::kReceiptBound;
  // The directory is named by the key alone; the project is held to the receipt apart (status and
  // recover name it in their own words).
  static constexpr auto kKeyRule = mutation::RequestWriter::Organization;
  static constexpr mutation::WriterKind kKind = mutation::WriterKind::OrganizationChange;

  static std::string not_directory_text(const std::string& name) {
    return fmt::format("{}: mutation recovery directory must be a real directory", name);
  }
  // Returns a copy, and an empty string when the preview has no string fingerprint, instead of
  // failing.
  static std::string plan_fingerprint(const Plan& plan) {
    const Json fingerprint = member_or_null(plan.preview, "fingerprint");
    return fingerprint.is_string() ? fingerprint.get<std::string>() : std::string();
  }
  static constexpr std::array<std::string_view, 2> kPhases{mutation::kPhasePrepared,
                                                           mutation::kPhaseCompleted};
  // The texts and the preview still match their fingerprints.
  static core::Status check_form(const Receipt& receipt) {
    // Ties three parts of the stored plan together: the after text to the preview, the before text
    // to the source record, and the request to the preview. Altering one byte of either text
    // changes its hash and fails the binding.
    const Plan& plan = receipt.plan;
    const Json& preview = plan.preview;
    if (!preview.is_object() ||
        member_or_null(preview, "after_fingerprint") != core::hash::sha256_fingerprint(plan.after) ||
        plan.source.fingerprint != core::hash::sha256_fingerprint(plan.before) ||
        member_or_null(preview, "request_fingerprint") != fingerprint_request(plan.request))
      return core::fail(core::Error::source_conflict(std::string(kWords.binding)));
    // Works on a copy so the receipt keeps its fingerprint. The recorded value is taken out before
    // the erase, and the remaining members must hash back to it.
    Json rest = preview;
    const Json recorded = member_or_null(rest, "fingerprint");
    rest.erase("fingerprint");
    if (recorded != fingerprint_value(rest))
      return core::fail(core::Error::source_conflict("organization preview changed"));
    return {};
  }
  // The receipt keeps the fingerprint of its plan in the preview the plan embeds.
  static const std::string& receipt_fingerprint(const Receipt& receipt) {
    // A static string gives the missing case something lasting to refer to. In the other case the
    // reference points into the receipt's preview and is valid only as long as that receipt.
    static const std::string kNone;
    const auto fingerprint = receipt.plan.preview.find("fingerprint");
    return fingerprint != receipt.plan.preview.end() && fingerprint->is_string()
               ? fingerprint->get_ref<const std::string&>()
               : kNone;
  }
  static bool same_request(const Receipt& receipt, const OrganizationChange& request,
                           const mutation::Review& review) {
    // Both halves count: an identical request reviewed against a different preview, for example
    // one made at another revision, is not the same request.
    return fingerprint_request(receipt.plan.request) == fingerprint_request(request) &&
           review.preview == plan_fingerprint(receipt.plan);
  }

  // Replaces the root and the paths beneath it with their portable form, so the plan does not
  // depend on where the project is located. resolved does the reverse for the root at hand, so a
  // path field has to be handled in both.
  static Plan portable(Plan plan, const mutation::ProjectPaths& paths) {
    plan.root = std::string(mutation::kPortableRoot);
    plan.source = paths.portable(std::move(plan.source));
    plan.path = paths.portable_path(plan.path);
    return plan;
  }
  static Plan resolved(Plan plan, const mutation::ProjectPaths& paths) {
    plan.root = paths.root().string();
    plan.source = paths.resolved(std::move(plan.source));
    plan.path = paths.path(plan.path);
    return plan;
  }

  static core::Status screen(const OrganizationChange& request) { return check_request(request); }
  static core::Result<Planned> plan(const mutation::Planning& planning, const OrganizationChange& request,
                                    std::optional<uint64_t>) {
    // Uses the project already located by the protocol and skips check_request, which the screen
    // hook provides separately.
    KIV_TRY_ASSIGN(Plan plan, plan_for(planning.store, planning.project, request));
    return Planned{std::move(plan)};
  }
  // The revision first, then the reviewed preview.
  static core::Status check_accept(const Planned& planned, const std::string& fingerprint,
                                   const mutation::Review& review, const OrganizationChange&) {
    // A review without a revision counts as 0, so it conflicts with a project at any other
    // revision instead of passing unchecked.
    const uint64_t expected = review.revision.value_or(0);
    if (expected != planned.plan.project_revision)
      return core::fail(core::Error::revision_conflict(expected, planned.plan.project_revision));
    // Here fingerprint comes from the plan just made and review.preview from what the caller saw;
    // a mismatch means something the preview covers has changed since.
    if (review.preview != fingerprint)
      return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }
  // The ledger's source lock, then the store's source-transition lock, under which the ledger is
  // refreshed.
  static mutation::WriteLocks write_locks(const Plan& plan, const std::string&, const mutation::ProjectPaths&,
                                          bool) {
    // The lock file is named by the canonical source id, so changes to the same ledger contend for
    // one lock whichever request key they use.
    return {.files = {fmt::format("{}.lock", core::ulid::canonical(plan.source.id))},
            .source_transition = true};
  }
  static core::Status before_receipt(const mutation::Planning& planning, const Planned& planned) {
    KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                   source::proposals::load_proposal_source(planning.root(), planned.plan.source));
    // Compares the full bytes with the before text the receipt is about to record, so a ledger
    // edited after planning is refused before a receipt exists for it.
    if (loaded.snapshot.bytes != planned.plan.before)
      return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }
  // The preview the plan embeds holds its fingerprint.
  static void record_fingerprint(Receipt&, const std::string&) {}
  static std::vector<mutation::Snapshot> snapshots(const Planned&) { return {}; }

  // The ledger replaced only from its recorded before text, then re-indexed under the held lock.
  static mutation::Steps<Writer> steps(const Receipt&) {
    // Static storage is needed because the array is a template argument. With one step from
    // prepared to completed, a run that stops partway has no phase in between and starts again at
    // the top of write_ledger.
    static constexpr mutation::Step<Writer> kSteps[] = {
        {mutation::kPhasePrepared, mutation::kPhaseCompleted, &write_ledger}};
    return mutation::checked_steps<kSteps>();
  }
  // Runs on first application and again on recovery, so its checks allow for a ledger that may
  // already hold the after text. The order matters: configuration and binding are confirmed, the
  // file is replaced, and only then are the sources re-indexed.
  static core::Status write_ledger(mutation::Run<Writer>& run) {
    Receipt& receipt = run.receipt;
    const Plan& plan = receipt.plan;
    StoreHandle& store = run.store;
    const std::filesystem::path& root = run.root();
    KIV_TRY_ASSIGN(std::string configuration, fingerprint_configuration(root));
    if (configuration != plan.configuration_fingerprint)
      return core::fail(core::Error::source_conflict(
          "organization configuration changed; preserve the receipt for review"));
    KIV_TRY_ASSIGN(store::records::Source row,
                   store::sources::find_active_source(store, plan.project_id, plan.source.id));
    // Only config and locator are compared. The row's fingerprint and revision may rightly have
    // moved on if an earlier run got as far as re-indexing.
    if (row.config != plan.source.config || row.locator != plan.source.locator)
      return core::fail(core::Error::source_conflict("organization source binding changed"));
    // Reads the ledger anew on each call, through the current row, and hashes its raw bytes so the
    // result can be compared with the two fingerprints below.
    auto observe = [&]() -> core::Result<std::optional<std::string>> {
      KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                     source::proposals::load_proposal_source(root, row));
      return std::optional<std::string>(core::hash::sha256_fingerprint(loaded.snapshot.bytes));
    };
    KIV_TRY(mutation::write_file(
        {.root = root,
         .target = plan.path,
         .before_fingerprint = core::hash::sha256_fingerprint(plan.before),
         .after_fingerprint = core::hash::sha256_fingerprint(plan.after),
         .before = plan.before,
         .after = plan.after,
         .words = {.external_change = "source differs from both recorded states; preserve external changes",
                   .changed = "organization source changed before write",
                   .read_only = "ledger is read-only"},
         .observe = observe,
         .before_staging = [&]() -> core::Status {
           // Plans again from the stored request to see whether it still yields the recorded edit.
           // Only the text and the path are compared; the preview would be too strict, as it also
           // covers the project revision, which before_install deals with.
           KIV_TRY_ASSIGN(Plan replanned, build_organization_plan(store, root, plan.request));
           if (replanned.after != plan.after || replanned.path != plan.path)
             return core::fail(core::Error::source_conflict("organization plan no longer matches"));
           return {};
         },
         .before_install = [&] { return run.check_revision(); }}));
    // From here on the file may already hold the new text, so a failure below leaves it saved
    // while the step is not complete.
    KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
    // The refresh runs under the transition lock this run already holds. It is dereferenced
    // without a test, so write_locks has to keep asking for source_transition.
    KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                   source::indexer::refresh_sources_checked(
                       store, root, manifest, source::indexer::IndexMode::Refresh, *run.locks.transition()));
    // The call can succeed and still report source problems in its summary. Returning an error
    // keeps the step from completing, so recovery can finish it once the sources are in order.
    if (!summary.ok)
      return core::fail(core::Error::source_stale(
          "organization file may be saved; inspect receipt and recover after fixing source issues"));
    // Set only after a successful refresh; until then the receipt does not carry the revision that
    // the change produced.
    receipt.project_revision = summary.project_revision;
    return {};
  }

  static core::Result<Outcome> written(mutation::Run<Writer>& run, const core::Status& status) {
    if (!status) return core::fail(status.error());
    return OrganizationOutcome{.receipt = run.receipt, .source_written = true};
  }

  static std::vector<std::string> written_sources(const Plan& plan) { return {plan.source.id}; }
  // The planned change of the ledger, which the file shows, or a projection since the plan recorded
  // when the file held it. Both texts are the receipt's own.
  static core::Result<mutation::Found> found(mutation::Run<Writer>& run) {
    // The plan's revision is passed along as the point from which later projections are
    // considered.
    const Plan& plan = run.receipt.plan;
    const std::string after = core::hash::sha256_fingerprint(plan.after);
    return mutation::found_in_file(run.store, plan.project_id, plan.project_revision,
                                   {.path = plan.path,
                                    .before = plan.before,
                                    .after = plan.after,
                                    .after_fingerprint = after,
                                    .bound = kLedgerBound});
  }
  static std::vector<std::string> review_files(const mutation::Run<Writer>& run) {
    // Gives the portable path rather than the resolved one, matching the form used in a stored
    // plan.
    return {run.paths.portable_path(run.receipt.plan.path)};
  }
  static core::Result<Outcome> withdrawn(mutation::Run<Writer>& run, core::Error error) {
    // The result itself is a success that carries the failure in completion, so the caller still
    // receives the receipt along with the reason. The two stopped outcomes below work the same
    // way.
    return OrganizationOutcome{
        .receipt = run.receipt, .withdrawn = true, .completion = core::fail(std::move(error))};
  }
  static core::Result<Outcome> stopped_run(mutation::Run<Writer>& run, const std::string& text) {
    return OrganizationOutcome{
        .receipt = run.receipt, .review = text, .completion = core::fail(core::Error::source_conflict(text))};
  }
  static core::Result<Outcome> stopped_recorded(const mutation::HeldReceipt<Receipt, Plan>& held,
                                                const std::string& text) {
    return OrganizationOutcome{.receipt = held.receipt,
                               .review = text,
                               .completion = core::fail(core::Error::source_conflict(text))};
  }
  static void mark_review(Outcome& outcome, const std::string& text) { outcome.review = text; }
  static void mark_running(Outcome& outcome) { outcome.in_progress = true; }
  static core::Result<Outcome> recorded(StoreHandle&, const mutation::HeldReceipt<Receipt, Plan>& held,
                                        mutation::Recorded why) {
    // replayed is set only for Recorded::Replay; other reasons for answering from a receipt return
    // it without the flag.
    return OrganizationOutcome{.receipt = held.receipt, .replayed = why == mutation::Recorded::Replay};
  }
  static core::Result<Outcome> absent() {
    return core::fail(core::Error::not_found(std::string(kWords.not_found)));
  }
  static core::Result<Outcome> inspected(StoreHandle&, const mutation::LocatedProject& located,
                                         const mutation::HeldReceipt<Receipt, Plan>& held) {
    // The receipt is found by request key alone, so the project id has to be compared here before
    // its contents are shown.
    if (located.project.id != held.receipt.plan.project_id)
      return core::fail(core::Error::source_conflict("organization project identity changed"));
    return OrganizationOutcome{.receipt = held.receipt};
  }
  static core::Status before_recover(StoreHandle&, const mutation::LocatedProject& located,
                                     const mutation::HeldReceipt<Receipt, Plan>& held, uint64_t expected) {
    // Identity is tested before revision, because comparing revision numbers means nothing between
    // two different projects.
    if (located.project.id != held.receipt.plan.project_id)
      return core::fail(core::Error::source_conflict("organization project changed"));
    if (located.project.project_revision != expected)
      return core::fail(core::Error::revision_conflict(expected, located.project.project_revision));
    return {};
  }

  // The hooks it overrides.
  static constexpr mutation::WriterHooks<Writer> kHooks{.receipt_fingerprint = &receipt_fingerprint,
                                                        .same_request = &same_request,
                                                        .record_fingerprint = &record_fingerprint,
                                                        .plan_fingerprint = &plan_fingerprint,
                                                        .check_form = &check_form,
                                                        .check_accept = &check_accept,
                                                        .before_receipt = &before_receipt,
                                                        .before_recover = &before_recover,
                                                        .absent = &absent,
                                                        .recorded = &recorded,
                                                        .written = &written,
                                                        .written_sources = &written_sources,
                                                        .found = &found,
                                                        .review_files = &review_files,
                                                        .withdrawn = &withdrawn,
                                                        .stopped_run = &stopped_run,
                                                        .stopped_recorded = &stopped_recorded,
                                                        .mark_review = &mark_review,
                                                        .mark_running = &mark_running,
                                                        .not_directory_text = &not_directory_text,
                                                        .compact_receipt = true};
};

using Protocol = mutation::Protocol<Writer>;

}  // namespace

// Sets both halves of the review, so the missing-revision fallback in check_accept is not reached
// by this route. The preview string must be the fingerprint shown in the plan the caller reviewed.
core::Result<OrganizationOutcome> apply_organization_change(StoreHandle& store,
                                                            const std::filesystem::path& root,
                                                            const OrganizationChange& request,
                                                            uint64_t expected_revision,
                                                            std::string_view expected_preview) {
  return Protocol::accept(store, root, request,
                          {.preview = std::string(expected_preview), .revision = expected_revision});
}

core::Result<OrganizationOutcome> inspect_organization_change(StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key) {
  return Protocol::inspect(store, root, request_key);
}

// Takes no request, because the one to finish is stored in the receipt. The expected revision is
// the project's current one, which before_recover compares, and not the one the change was planned
// at.
core::Result<OrganizationOutcome> recover_organization_change(StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key,
                                                              uint64_t expected_revision) {
  return Protocol::recover(store, root, request_key, expected_revision);
}

core::Result<std::optional<Receipt>> load_organization_receipt(const std::filesystem::path& root,
                                                               std::string_view project_id,
                                                               std::string_view request_key) {
  KIV_TRY_ASSIGN(auto held, Protocol::load(root, project_id, request_key));
  // No receipt for the key is an ordinary empty result, distinct from the error returned when
  // loading fails.
  if (!held) return std::optional<Receipt>{};
  return std::optional<Receipt>{std::move(held->receipt)};
}

core::Result<std::vector<mutation::ListedReceipt>> list_organization_receipts(
    const std::filesystem::path& root, std::string_view project_id) {
  return Protocol::list(root, project_id);
}

}  // namespace kiv::runtime::organization_change
