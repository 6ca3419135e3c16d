/*
 * Drives several ways of writing a project's files through one common set of steps (request,
 * preview, accept, inspect, recover), so a write that was cut short can be settled and judged in
 * one form. The table built by writer_roads holds lambdas for each write path, and preview_road
 * runs the first two steps and packs the results into environment variables. settle_overtaken
 * later opens the store, may let a hand edit or another writer at the same file, recovers the
 * write and returns what it saw as JSON. The project has to be written and indexed by
 * write_road_project first, because most requests are built from sources looked up in the store.
 * The steps share no memory: they agree through the request text and through a fixed request key,
 * or through a proposal id where there is no key.
 */
#include "runtime/testing/writer_roads.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {
namespace {

using core::Json;
using mutation::Answer;

// Sent whole with the organization request, although that request sets a value for next_action
// alone. The names used in its values have to be keys here.
const std::map<std::string, std::string> kMapping = {{"phase", "/meta/phase"},
                                                     {"focus", "/meta/focus"},
                                                     {"scope", "/meta/scope"},
                                                     {"next_action", "/meta/next_action"}};

// A missing key becomes null instead of being left out, so the result has the same shape for every
// view. With keys status and phase, a view {"status": "completed", "extra": 1} gives status
// "completed" and phase null. settled_word later treats such a null as an absent word.
Json words(const Json& view, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = view.contains(key) ? view[key] : Json(nullptr);
  return out;
}

// A failed call keeps its error, while a success is cut down to the chosen words of its view. The
// answer's completion is not consulted here, so what the caller learns about an incomplete write
// comes from the status and phase words.
core::Result<Json> answer_of(core::Result<Answer> answered, std::initializer_list<const char*> keys) {
  if (!answered) return core::fail(std::move(answered.error()));
  return words(answered->view, keys);
}

// Keeps three outcomes apart: an error, a success with nothing recorded (empty optional), and a
// success with the chosen words.
core::Result<std::optional<Json>> inspected(core::Result<Answer> answered,
                                            std::initializer_list<const char*> keys) {
  if (!answered) return core::fail(std::move(answered.error()));
  // A view without a "found" key counts as found, because the default is true; an explicit false
  // is what yields the empty optional.
  if (answered->view.value("found", true) == false) return std::optional<Json>{};
  return std::optional<Json>(words(answered->view, keys));
}

// The key "d-1" has to stay equal to the one that the document entry passes to inspect and
// recover, or they would look up a different write. The source fingerprint comes from the store's
// record, so the request is tied to the content as last indexed.
document::DocumentRequest document_request(const store::records::Source& decision) {
  return {.version = 1,
          .request_key = "d-1",
          .change = {document::DocumentAction::Edit{
              .source_id = decision.id,
              .source_fingerprint = decision.fingerprint,
              .edit = {document::DocumentEdit::Fragment{"## Rationale", "## Why"}}}}};
}

// Returns the two values that accept needs, in the order fingerprint, revision. It fits the views
// that nest the fingerprint under "preview"; the work edit and organization entries keep theirs
// elsewhere and build the pair themselves.
core::Result<std::pair<std::string, uint64_t>> fingerprint_of(core::Result<Answer> previewed) {
  if (!previewed) return core::fail(std::move(previewed.error()));
  return std::pair{previewed->view["preview"]["fingerprint"].get<std::string>(),
                   previewed->view["project_revision"].get<uint64_t>()};
}

}  // namespace

// Returns the first active source whose locator ends with the tail, or a not_found error naming
// the tail. Callers pass a leading slash so that "/work.yaml" does not match a locator ending in
// "homework.yaml".
core::Result<store::records::Source> source_ending(StoreHandle& store, const std::string& project_id,
                                                   std::string_view tail) {
  KIV_TRY_ASSIGN(auto sources, store::sources::list_active_sources(store, project_id));
  for (auto& source : sources)
    if (source.locator.ends_with(tail)) return source;
  return core::fail(core::Error::not_found(std::string(tail)));
}

// The table is a function-local static, built on the first call and kept until the program ends,
// so references handed out by writer_road stay valid. The entries' lambdas capture nothing; what
// one step must tell the next goes through its arguments. The designated initializers have to
// follow the field order of WriterRoad.
const std::vector<WriterRoad>& writer_roads() {
  static const std::vector<WriterRoad> kRoads = {
      {.name = "document",
       .key = "d-1",
       .file = "adr/0001.md",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         // Needs the decision to be indexed already; otherwise the request step fails with
         // not_found.
         KIV_TRY_ASSIGN(auto decision, source_ending(store, project, "/adr/0001.md"));
         return core::codec::to_text(document_request(decision));
       },
       .preview =
           [](StoreHandle& store, const fs::path& root, const std::string& text) {
             // The steps parse the request back from text instead of sharing an object, because
             // the same string is also what preview_road places in the environment.
             auto request = core::codec::read_text<document::DocumentRequest>(text);
             // False asks for a preview, so there is no fingerprint or revision to hand in yet.
             return fingerprint_of(document::preview_or_accept_document(store, root, *request, false,
                                                                        std::nullopt, std::nullopt));
           },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto request = core::codec::read_text<document::DocumentRequest>(text);
             // The same function as in the preview, now with true and with the fingerprint and
             // revision that the preview returned.
             return answer_of(document::preview_or_accept_document(store, root, *request, true, fp, revision),
                              {"status"});
           },
       .inspect =
           [](StoreHandle& store, const fs::path& root, const std::string&) {
             // The key is a literal because this step ignores its request text. It must match both
             // the entry's key and the request_key inside the request.
             return inspected(document::inspect_document(store, root, "d-1"),
                              {"status", "phase", "current_source"});
           },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(document::recover_document(store, root, "d-1", revision), {"status", "phase"});
           }},
      {.name = "creation",
       .key = "c-1",
       .file = "work.yaml",
       .request = [](StoreHandle&, const fs::path&, const std::string&) -> core::Result<std::string> {
         // A creation names no existing source, so this request carries no fingerprint and needs
         // nothing from the store.
         return core::codec::to_text(
             work_create::CreateWorkInput{.version = 1, .request_key = "c-1", .title = "Made"});
       },
       .preview =
           [](StoreHandle& store, const fs::path& root, const std::string& text) {
             auto input = core::codec::read_text<work_create::CreateWorkInput>(text);
             return fingerprint_of(
                 work_create::create_work(store, root, *input, false, std::nullopt, std::nullopt));
           },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto input = core::codec::read_text<work_create::CreateWorkInput>(text);
             return answer_of(work_create::create_work(store, root, *input, true, fp, revision), {"status"});
           },
       .inspect =
           [](StoreHandle& store, const fs::path& root, const std::string&) {
             return inspected(work_create::inspect_creation(store, root, "c-1"),
                              {"status", "phase", "current_source"});
           },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(work_create::recover_creation(store, root, "c-1", revision),
                              {"status", "phase"});
           }},
      {.name = "batch",
       .key = "b-1",
       .file = "adr/0001.md",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto decision, source_ending(store, project, "/adr/0001.md"));
         // Makes the same heading change as the document entry, but wrapped as the single member
         // of a related batch, so the two paths can be compared on one file.
         const batch::BatchRequest request{
             .version = 1,
             .request_key = "b-1",
             .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::Human},
             .reason = "Rename the section",
             .change = {batch::BatchChange::Related{{batch::RelatedChange{batch::RelatedChange::Document{
                 .source_id = decision.id,
                 .source_fingerprint = decision.fingerprint,
                 .edit = {document::DocumentEdit::Fragment{"## Rationale", "## Why"}}}}}}}};
         return core::codec::to_text(request);
       },
       .preview =
           [](StoreHandle& store, const fs::path& root, const std::string& text) {
             auto request = core::codec::read_text<batch::BatchRequest>(text);
             return fingerprint_of(
                 batch::preview_or_apply_batch(store, root, *request, false, std::nullopt, std::nullopt));
           },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto request = core::codec::read_text<batch::BatchRequest>(text);
             return answer_of(batch::preview_or_apply_batch(store, root, *request, true, fp, revision),
                              {"status"});
           },
       .inspect =
           [](StoreHandle& store, const fs::path& root, const std::string&) {
             // The batch view is asked for current_sources, in the plural, where the other entries
             // ask for current_source. With the singular name, words would give null whenever the
             // view lacks that key.
             return inspected(batch::inspect_batch(store, root, "b-1"),
                              {"status", "phase", "current_sources"});
           },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(batch::recover_batch(store, root, "b-1", revision), {"status", "phase"});
           }},
      {.name = "work edit",
       .key = "h-1",
       .file = "work.yaml",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto ledger, source_ending(store, project, "/work.yaml"));
         // Targets item A, while overtake_ledger edits item C. The two writes therefore meet in
         // the same file without changing the same item.
         const host_save::HostSaveRequest request{
             .version = 1,
             .request_key = "h-1",
             .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::DelegatedAgent},
             .reason = "Clearer title",
             .change = {host_save::HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                                      .target = "A",
                                                      .source_fingerprint = ledger.fingerprint,
                                                      .fields = Json{{"title", "Renamed"}}}}};
         return core::codec::to_text(request);
       },
       .preview = [](StoreHandle& store, const fs::path& root,
                     const std::string& text) -> core::Result<std::pair<std::string, uint64_t>> {
         auto request = core::codec::read_text<host_save::HostSaveRequest>(text);
         // Passing no review is what makes this call a preview; accept calls the same function
         // with a review. The fingerprint sits at the top level of this view, so fingerprint_of
         // does not fit.
         KIV_TRY_ASSIGN(Answer previewed, work_edit::edit_work_fields(store, root, *request, std::nullopt));
         return std::pair{previewed.view["preview_fingerprint"].get<std::string>(),
                          previewed.view["project_revision"].get<uint64_t>()};
       },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto request = core::codec::read_text<host_save::HostSaveRequest>(text);
             // WorkEditReview takes the revision first and the fingerprint second, the reverse of
             // the pair returned by preview.
             return answer_of(
                 work_edit::edit_work_fields(store, root, *request, work_edit::WorkEditReview{revision, fp}),
                 {"status"});
           },
       .inspect = [](StoreHandle& store, const fs::path& root,
                     const std::string&) -> core::Result<std::optional<Json>> {
         // This inspection yields plain JSON and not an Answer, so the "found" test and the choice
         // of words are done here instead of through inspected.
         KIV_TRY_ASSIGN(Json view, host_save::inspect_host_save(store, root, "h-1"));
         if (view["found"] == false) return std::optional<Json>{};
         Json seen = words(view, {"status", "phase", "current_source"});
         // Adds the state of the proposal behind the save, with null when the view has no current
         // proposal, so the key is present either way.
         seen["proposal"] =
             view.contains("current_proposal") ? view["current_proposal"]["status"] : Json(nullptr);
         return std::optional<Json>(std::move(seen));
       },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(host_save::recover_host_save(store, root, "h-1", revision),
                              {"status", "phase"});
           }},
      {.name = "organization",
       .key = "o-1",
       .file = "work.yaml",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto ledger, source_ending(store, project, "/work.yaml"));
         // The mapping tells where the named fields live, and the values hold the one field to
         // change. The ledger's id and fingerprint tie the change to the indexed content.
         const organization_change::OrganizationChange change{
             .version = 1,
             .request_key = "o-1",
             .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::Human},
             .reason = "Next step",
             .source_id = ledger.id,
             .source_fingerprint = ledger.fingerprint,
             .mapping = kMapping,
             .values = {{"next_action", "Finish A"}}};
         return core::codec::to_text(change);
       },
       .preview = [](StoreHandle& store, const fs::path& root,
                     const std::string& text) -> core::Result<std::pair<std::string, uint64_t>> {
         auto change = core::codec::read_text<organization_change::OrganizationChange>(text);
         // The preview comes from building the plan and not from a call with an accept flag. The
         // revision is a field of the plan, beside its preview JSON.
         KIV_TRY_ASSIGN(organization_change::Plan plan,
                        organization_change::build_organization_plan(store, root, *change));
         return std::pair{plan.preview["fingerprint"].get<std::string>(), plan.project_revision};
       },
       .accept = [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
                    uint64_t revision) -> core::Result<Json> {
         auto change = core::codec::read_text<organization_change::OrganizationChange>(text);
         KIV_TRY_ASSIGN(auto outcome,
                        organization_change::apply_organization_change(store, root, *change, revision, fp));
         // There is no status word in this answer, so settled_word falls through to the phase.
         return Json{{"phase", outcome.receipt.phase}};
       },
       .inspect = [](StoreHandle& store, const fs::path& root,
                     const std::string&) -> core::Result<std::optional<Json>> {
         auto outcome = organization_change::inspect_organization_change(store, root, "o-1");
         // An unknown key arrives here as a NotFound error, not as a "found" flag. It is turned
         // into the empty optional so that callers see the same "nothing recorded" as on the other
         // entries; other errors are passed on.
         if (!outcome && outcome.error().kind == core::ErrorKind::NotFound) return std::optional<Json>{};
         if (!outcome) return core::fail(std::move(outcome.error()));
         return std::optional<Json>(Json{{"phase", outcome->receipt.phase}});
       },
       .recover = [](StoreHandle& store, const fs::path& root, const std::string&,
                     uint64_t revision) -> core::Result<Json> {
         KIV_TRY_ASSIGN(auto outcome,
                        organization_change::recover_organization_change(store, root, "o-1", revision));
         // A recover can return an outcome whose completion failed. Returning that error hands the
         // caller its text, which settled_word can tell apart as withdrawn or requires_review; the
         // phase alone could not say so.
         if (!outcome.completion) return core::fail(outcome.completion.error());
         return Json{{"phase", outcome.receipt.phase}};
       }},
      {.name = "proposal application",
       .key = "",
       .file = "work.yaml",
       .request = [](StoreHandle& store, const fs::path& root,
                     const std::string& project) -> core::Result<std::string> {
         // Read anew for each call, because proposing, submitting and approving may each move the
         // project revision and the next call states the revision it expects.
         auto revision = [&]() {
           return store::sources::find_project_by_id(store, project)->project_revision;
         };
         KIV_TRY_ASSIGN(proposal::ProposalApplyResponse made,
                        proposal::propose_field_update(store, root,
                                                       {.session = std::nullopt,
                                                        .changes = Json{{"next_action", "Review it"}},
                                                        .kind = core::EntityKind::WorkItem,
                                                        .key = "C",
                                                        .intent = "Point the next step",
                                                        .expected_revision = revision()}));
         // The order matters: the proposal is submitted before it is approved, and both happen
         // before accept asks for it to be applied. This request step therefore writes to the
         // store, unlike those of the other entries.
         for (const proposal::ReviewAction action :
              {proposal::ReviewAction::Submit, proposal::ReviewAction::Approve})
           KIV_TRY(proposal::review_proposal(store, root,
                                             {.proposal_id = made.proposal.id,
                                              .actor = "alice",
                                              .reason = "Checked",
                                              .expected_revision = revision(),
                                              .action = action}));
         // The proposal's id serves as the request text, and accept, inspect and recover read it
         // as such.
         return made.proposal.id;
       },
       .preview = [](StoreHandle&, const fs::path&,
                     const std::string&) -> core::Result<std::pair<std::string, uint64_t>> {
         // There is nothing to preview here. The empty fingerprint and zero revision are
         // placeholders; preview_road sees the empty key and puts in the project's current
         // revision.
         return std::pair{std::string(), uint64_t{0}};
       },
       .accept = [](StoreHandle& store, const fs::path& root, const std::string& id, const std::string&,
                    uint64_t revision) -> core::Result<Json> {
         KIV_TRY_ASSIGN(proposal::ProposalApplyResponse applied,
                        proposal::review_proposal(store, root,
                                                  {.proposal_id = id,
                                                   .actor = "alice",
                                                   .reason = "Apply it",
                                                   .expected_revision = revision,
                                                   .action = proposal::ReviewAction::Apply}));
         return Json{{"write_outcome", applied.write_outcome}};
       },
       .inspect = [](StoreHandle& store, const fs::path&,
                     const std::string& id) -> core::Result<std::optional<Json>> {
         // Inspect receives just the proposal id, while the two loads below also need the project,
         // so the project is first read from the proposal's own row.
         KIV_TRY_ASSIGN(std::string project,
                        store.connection.query_value<std::string>(
                            "SELECT project_id FROM mutation_proposals WHERE id=?1", id));
         KIV_TRY_ASSIGN(auto proposal, store::mutation::load_proposal(store, project, id));
         KIV_TRY_ASSIGN(auto attempt, store::mutation_apply::latest_attempt_of_proposal(store, project, id));
         // An application that never started records nothing to recover.
         if (!attempt) return std::optional<Json>{};
         // An attempt counts as "unfinished" for as long as its resolved_by is unset, whatever the
         // proposal's status says.
         return std::optional<Json>(Json{{"proposal", core::codec::enum_name(proposal.status)},
                                         {"attempt", attempt->resolved_by ? "resolved" : "unfinished"}});
       },
       .recover = [](StoreHandle& store, const fs::path& root, const std::string& id,
                     uint64_t revision) -> core::Result<Json> {
         // Recovery goes through the same review call as submit, approve and apply, with a
         // different action. Of the two words returned, settled_word reads write_outcome; the
         // proposal status is there for the record.
         KIV_TRY_ASSIGN(proposal::ProposalApplyResponse recovered,
                        proposal::review_proposal(store, root,
                                                  {.proposal_id = id,
                                                   .actor = "alice",
                                                   .reason = "Finish it",
                                                   .expected_revision = revision,
                                                   .action = proposal::ReviewAction::Recover}));
         return Json{{"write_outcome", recovered.write_outcome},
                     {"proposal", core::codec::enum_name(recovered.proposal.status)}};
       }},
  };
  return kRoads;
}

// The name must match an entry exactly, including the spaces in "work edit" and "proposal
// application". An unknown name aborts the process, so there is no error for callers to handle.
const WriterRoad& writer_road(std::string_view name) {
  for (const WriterRoad& road : writer_roads())
    if (name == road.name) return road;
  std::abort();
}

// The files and the manifest have to be on disk before the manifest is loaded and the sources are
// refreshed. The project row is looked up by its root afterwards, and its id is what the other
// functions here take as project_id.
core::Result<std::string> write_road_project(context::testing::StoreProject& project) {
  project.write("work.yaml", kRoadLedger);
  project.write("adr/0001.md", kRoadDecision);
  project.write_manifest(kRoadManifest);
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(project.root()));
  KIV_TRY(source::indexer::refresh_project_sources(project.store, project.root(), manifest,
                                                   source::indexer::IndexMode::Refresh));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord row,
                 source::project::find_project_by_root(project.store, project.root().string()));
  return row.id;
}

// Runs request and then preview, and stops at the first error. The result holds the request text
// and an environment with what is needed to accept it elsewhere.
core::Result<PreviewedRoad> preview_road(const WriterRoad& road, StoreHandle& store, const fs::path& root,
                                         const std::string& project_id) {
  KIV_TRY_ASSIGN(std::string request, road.request(store, root, project_id));
  KIV_TRY_ASSIGN(auto previewed, road.preview(store, root, request));
  uint64_t revision = previewed.second;
  // An empty key marks the entry without a real preview, whose revision is a zero placeholder. The
  // project's revision is read here, after the request step has submitted and approved the
  // proposal: if those steps left it at 7, the environment carries "7" and not "0".
  if (road.key[0] == '\0') {
    KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                   store::sources::find_project_by_id(store, project_id));
    revision = project.project_revision;
  }
  // The environment copies the request, so it must be built before the return statement moves the
  // request out.
  CrashEnv env = {{kRoadVar, road.name},
                  {kRoadRootVar, root.string()},
                  {kRoadRequestVar, request},
                  {kRoadFingerprintVar, previewed.first},
                  {kRoadRevisionVar, std::to_string(revision)}};
  return PreviewedRoad{.request = std::move(request), .env = std::move(env)};
}

namespace {

// A refusal that leaves nothing recorded: the source is held by another write's unfinished application
// or a pending batch.
bool held_source(const core::Error& error) {
  // Both the kind and the exact message have to match. If either message is reworded where it is
  // raised, such a refusal will be reported as an ordinary error until the text here follows.
  return error.kind == core::ErrorKind::MutationConflict &&
         (error.text == "source has an unfinished application; inspect and recover it first" ||
          error.text ==
              "source has a pending batch; inspect its receipt and explicitly recover it before another "
              "write");
}

// Turns a failed overtaking write into a verdict. A held source with nothing recorded gives false,
// which means properly refused; a held source that still left a record becomes an
// invalid_transition error, and any other error is returned as it is.
core::Result<bool> refused_with_nothing(const core::Error& error, bool recorded) {
  if (!held_source(error)) return core::fail(error);
  if (recorded)
    return core::fail(core::Error::invalid_transition("a refused write left a receipt: " + error.text));
  return false;
}

// Plays a second writer on the ledger. True means its edit completed, false means it was refused
// and left nothing behind, and anything else is an error.
core::Result<bool> overtake_ledger(StoreHandle& store, const fs::path& root, const std::string& project_id) {
  KIV_TRY_ASSIGN(auto ledger, source_ending(store, project_id, "/work.yaml"));
  const host_save::HostSaveRequest request{
      .version = 1,
      .request_key = "overtake",
      .actor = {.host = "kiv-cli", .subject = "beside", .origin = core::HostEditOrigin::DelegatedAgent},
      .reason = "Another agent's edit",
      .change = {host_save::HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                               .target = "C",
                                               .source_fingerprint = ledger.fingerprint,
                                               .fields = Json{{"title", "Overtaken"}}}}};
  // Previews first and then applies with the revision and fingerprint of that same preview. A
  // failing preview ends the call with its own error; just a failing apply is weighed as a
  // possible refusal.
  KIV_TRY_ASSIGN(Answer previewed, work_edit::edit_work_fields(store, root, request, std::nullopt));
  auto applied = work_edit::edit_work_fields(
      store, root, request,
      work_edit::WorkEditReview{previewed.view["project_revision"].get<uint64_t>(),
                                previewed.view["preview_fingerprint"].get<std::string>()});
  // Errs on the side of "recorded": a lookup that fails counts the same as one that finds
  // something. The answer is false only when both lookups succeed and both come back empty.
  auto recorded = [&]() -> bool {
    auto receipt = host_save::load_host_save_receipt(root, project_id, "overtake");
    auto proposal = store::mutation::find_proposal_by_request_key(store, project_id, "overtake");
    return !receipt || *receipt || !proposal || *proposal;
  };
  if (!applied) return refused_with_nothing(applied.error(), recorded());
  // The apply can succeed as a call and still carry a failed completion, so the result, its
  // completion and its status word are checked in turn before the edit counts as written.
  if (!applied->completion) return core::fail(applied->completion.error());
  if (applied->view["status"] != "completed")
    return core::fail(
        core::Error::invalid_transition("the overtaking edit answered " + applied->view.dump()));
  return true;
}

// The counterpart of overtake_ledger for the decision file, with the same three outcomes. It
// changes "small." to "tiny.", a different fragment from the heading that the document and batch
// entries edit.
core::Result<bool> overtake_document(StoreHandle& store, const fs::path& root,
                                     const std::string& project_id) {
  KIV_TRY_ASSIGN(auto decision, source_ending(store, project_id, "/adr/0001.md"));
  const document::DocumentRequest request{
      .version = 1,
      .request_key = "overtake",
      .change = {
          document::DocumentAction::Edit{.source_id = decision.id,
                                         .source_fingerprint = decision.fingerprint,
                                         .edit = {document::DocumentEdit::Fragment{"small.", "tiny."}}}}};
  KIV_TRY_ASSIGN(Answer previewed, document::preview_or_accept_document(store, root, request, false,
                                                                        std::nullopt, std::nullopt));
  auto applied = document::preview_or_accept_document(
      store, root, request, true, previewed.view["preview"]["fingerprint"].get<std::string>(),
      previewed.view["project_revision"].get<uint64_t>());
  // The same cautious rule as for the ledger, with one lookup: an unreadable receipt counts as
  // recorded.
  auto recorded = [&]() -> bool {
    auto receipt = document::load_document_receipt(root, project_id, "overtake");
    return !receipt || *receipt;
  };
  if (!applied) return refused_with_nothing(applied.error(), recorded());
  if (!applied->completion) return core::fail(applied->completion.error());
  if (applied->view["status"] != "completed")
    return core::fail(
        core::Error::invalid_transition("the overtaking change answered " + applied->view.dump()));
  return true;
}

}  // namespace

// Any file other than "work.yaml" is treated as the decision document, which fits the table, where
// "adr/0001.md" is the one other value. An entry writing a third file would need its own branch.
core::Result<bool> overtake(StoreHandle& store, const fs::path& root, const std::string& project_id,
                            std::string_view file) {
  return file == "work.yaml" ? overtake_ledger(store, root, project_id)
                             : overtake_document(store, root, project_id);
}

// Reduces a recover answer from any entry to one word: completed, withdrawn, requires_review,
// stopped or pending. Objects are answers and strings are error texts; whatever is not recognised
// counts as pending.
std::string settled_word(const Json& recovered) {
  if (recovered.is_string()) {
    const std::string text = recovered.get<std::string>();
    // Error texts are recognised by a fragment of their wording. If that wording changes, the case
    // falls to "pending" without any failure here.
    if (text.find("was withdrawn, so its request key is free") != std::string::npos) return "withdrawn";
    if (text.find("so it is stopped for review") != std::string::npos) return "requires_review";
    return "pending";
  }
  // A missing key, a null or any other non-string reads as an empty string, so the nulls that
  // words puts in do not hide the next key to be tried.
  const auto word = [&](const char* key) {
    return recovered.contains(key) && recovered[key].is_string() ? recovered[key].get<std::string>()
                                                                 : std::string();
  };
  const std::string status = word("status");
  if (status == "completed" || status == "no_change") return "completed";
  if (status == "withdrawn" || status == "requires_review") return status;
  // A status that is present decides alone. For {"status": "waiting", "phase": "completed"} the
  // result is "pending", and the phase is not looked at.
  if (!status.empty()) return "pending";
  // Reached when there is no status, as with the organization entry's answers, which hold just a
  // phase.
  if (word("phase") == "completed") return "completed";
  // The last key tried serves the proposal entry, whose recover answer has neither status nor
  // phase. For example, {"write_outcome": "applied"} gives "completed".
  const std::string outcome = word("write_outcome");
  if (outcome == "recovered" || outcome == "completed" || outcome == "applied") return "completed";
  if (outcome == "stopped") return "stopped";
  return "pending";
}

namespace {

std::string file_text(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk, so the fingerprint covers the file's real
  // bytes. A file that cannot be opened reads as empty text and raises no error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string file_fingerprint(const fs::path& path) {
  return core::hash::sha256_fingerprint(file_text(path));
}

core::Status refresh(StoreHandle& store, const fs::path& root) {
  // The manifest is loaded again on every refresh, so the index follows what is on disk now and
  // not an earlier copy.
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY(
      source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh));
  return {};
}

// Callers read this right before a call that states an expected revision, since an earlier value
// may have gone stale through a refresh, a rebind or another write.
core::Result<uint64_t> revision_of(StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  return project.project_revision;
}

// What the key answers after the recover settled it as `settled`.
std::string key_after(const WriterRoad& road, StoreHandle& store, const fs::path& root,
                      const std::string& request, const std::string& project_id, const std::string& settled) {
  // Inspects again instead of taking the caller's earlier result, because the recover in between
  // may have changed or removed the record.
  auto inspected = road.inspect(store, root, request);
  if (!inspected) return "inspect failed: " + inspected.error().display();
  // A proposal application keeps no key: its proposal is over once applied or stopped.
  if (road.key[0] == '\0') return settled == "completed" || settled == "stopped" ? "replays" : settled;
  // A withdrawn write has to leave its key free in two ways: nothing is recorded under it, and a
  // new preview under it is accepted. The new request is built afresh because the file may have
  // changed, which would leave the old request with an outdated source fingerprint.
  if (settled == "withdrawn") {
    if (*inspected) return "withdrawn, yet still recorded: " + (*inspected)->dump();
    auto fresh = road.request(store, root, project_id);
    if (!fresh) return "no new request: " + fresh.error().display();
    auto previewed = road.preview(store, root, *fresh);
    return previewed ? "free" : "a new preview under it is refused: " + previewed.error().display();
  }
  if (!*inspected) return "nothing recorded";
  // "replays" rests on the record still being there; the write is not accepted a second time to
  // show it.
  if (settled == "completed") return "replays";
  if (settled == "requires_review") {
    // The first recover may have moved the project revision, so it is read again. A write stopped
    // for review must give the same verdict when recovered twice; a different one is reported with
    // the second answer.
    auto revision = revision_of(store, project_id);
    if (!revision) return revision.error().display();
    auto again = road.recover(store, root, request, *revision);
    // Puts an answer and an error into the single form that settled_word takes, with the error as
    // a JSON string.
    const Json answered = again ? *again : Json(again.error().display());
    return settled_word(answered) == "requires_review" ? "spent"
                                                       : "a second recover answered " + answered.dump();
  }
  return "not settled";
}

}  // namespace

// The ledger line is an indented list item, so appending it keeps the YAML well formed only if the
// file ends inside a list at that indent. settle_overtaken uses the same line again to check that
// the hand edit survived.
std::string_view hand_line(std::string_view file) {
  return file == "work.yaml" ? "  - {id: D, title: D, status: ready}\n" : "More by hand.\n";
}

// Reports failures as data: a setup step that fails returns an object with one key naming the
// step, in place of what was seen so far. A failing overtake or recover does not end the run,
// because its error text is part of the record.
Json settle_overtaken(const WriterRoad& road, const fs::path& root, const std::string& request,
                      const std::string& project_id, bool moved, Overtaking by) {
  Json seen = Json::object();
  auto opened = store::opening::open_for_write(root / ".kiv" / "state.db");
  if (!opened) return Json{{"open failed", opened.error().display()}};
  StoreHandle& store = *opened;
  // After a folder move the store's project has to be bound to the new root before the refresh
  // below works from that root.
  if (moved) {
    auto revision = revision_of(store, project_id);
    if (!revision) return Json{{"rebind failed", revision.error().display()}};
    auto rebound = doctor::rebind_root(
        store, root, {.id = project_id, .expected_revision = *revision, .reason = "folder moved"});
    if (!rebound) return Json{{"rebind failed", rebound.error().display()}};
  }
  const fs::path file = root / road.file;
  if (by == Overtaking::HandEdit) {
    // The stream is a temporary, destroyed at the end of this statement, so the line is flushed
    // and the file closed before the refresh reads it.
    std::ofstream(file, std::ios::binary | std::ios::app) << hand_line(road.file);
    seen["overtake"] = "by hand";
  }
  // Runs after the hand edit so that the index takes it in, and before the other writer, whose
  // request takes its source fingerprint from the index.
  if (auto refreshed = refresh(store, root); !refreshed)
    return Json{{"refresh failed", refreshed.error().display()}};
  // Starts as true so that, without an overtaking writer, the second attempt near the end is
  // skipped.
  core::Result<bool> overtaken = true;
  if (by == Overtaking::Writer) {
    overtaken = overtake(store, root, project_id, road.file);
    seen["overtake"] =
        !overtaken ? Json(overtaken.error().display()) : Json(*overtaken ? "written" : "refused");
  }
  auto inspected = road.inspect(store, root, request);
  if (!inspected) return Json{{"inspect failed", inspected.error().display()}};
  seen["inspect"] = *inspected ? **inspected : Json("nothing recorded");
  // Stays as it is when inspect finds no record. Recover is then not called, and "recover" is
  // absent from the result.
  std::string settled = "nothing recorded";
  if (*inspected) {
    auto revision = revision_of(store, project_id);
    if (!revision) return Json{{"revision failed", revision.error().display()}};
    // A recover that fails is an expected outcome here: its text is stored as a string and judged
    // by settled_word like any other answer.
    auto recovered = road.recover(store, root, request, *revision);
    seen["recover"] = recovered ? *recovered : Json(recovered.error().display());
    settled = settled_word(seen["recover"]);
  }
  seen["settled"] = settled;
  seen["key"] = key_after(road, store, root, request, project_id, settled);
  // True just when the overtaking writer was refused, not when it failed. The same write is tried
  // again to show whether settling the first one has released the source.
  if (overtaken && !*overtaken) {
    auto again = overtake(store, root, project_id, road.file);
    seen["again"] = !again ? Json(again.error().display()) : Json(*again ? "written" : "refused");
  }
  // True when the hand-written line is still the end of the file after recovery, so a recover that
  // overwrote the edit shows up as false.
  if (by == Overtaking::HandEdit) seen["kept"] = file_text(file).ends_with(hand_line(road.file));
  // Both files are fingerprinted whichever one this entry writes, so a change to the other one is
  // visible too.
  seen["files"] = Json{{"work.yaml", file_fingerprint(root / "work.yaml")},
                       {"adr/0001.md", file_fingerprint(root / "adr" / "0001.md")}};
  // Comes last so that the diagnosis reflects the project after the recover and any second
  // attempt.
  auto findings = doctor_findings(root);
  if (!findings) return Json{{"doctor failed", findings.error().display()}};
  seen["doctor"] = std::move(*findings);
  return seen;
}

// Lists the finding codes in report order, with repeats kept, and leaves out the notice that an
// abandoned copy was removed. A project with nothing else to report gives an empty array.
core::Result<Json> doctor_findings(const fs::path& root) {
  KIV_TRY_ASSIGN(doctor::DoctorReport report,
                 doctor::diagnose_project(root, root / ".kiv" / "state.db", 1048576));
  Json codes = Json::array();
  for (const auto& finding : report.findings)
    if (finding.code != doctor::kAbandonedCopyRemoved) codes.push_back(finding.code);
  return codes;
}

}  // namespace kiv::runtime::testing
