// Every writer of the mutation protocol, killed at each of its phases (on
// entry to each rename: the directory's publish, each receipt phase, the
// file's install) and then found two ways: where it was, and after the
// project folder moved and `kiv doctor repair rebind-root` rebound it. Both
// ways the next command refreshes the sources, the write is inspected and
// recovered, and what that answers (its status words, the recover's
// outcome), the files it leaves and the doctor's findings must be the same:
// a move changes nothing a receipt holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation::moved_writes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using store::opening::StoreHandle;

constexpr const char* kRoadVar = "KIV_MOVED_ROAD";
constexpr const char* kRootVar = "KIV_MOVED_ROOT";
constexpr const char* kRequestVar = "KIV_MOVED_REQUEST";
constexpr const char* kFingerprintVar = "KIV_MOVED_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_MOVED_REVISION";

constexpr std::string_view kLedger =
    "meta:\n  phase: M-1\n  focus: A\n  next_action: Start A\nmilestones:\n  - {id: M-1}\nwork_items:\n"
    "  - {id: A, title: A, status: ready, milestone: M-1}\n  - {id: C, title: C, status: ready}\n";
constexpr std::string_view kDecision =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n## Rationale\n\nIt is "
    "small.\n";
constexpr std::string_view kManifest =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter "
    "= "
    "\"markdown-directory-v1\"\n";
const std::map<std::string, std::string> kMapping = {{"phase", "/meta/phase"},
                                                     {"focus", "/meta/focus"},
                                                     {"scope", "/meta/scope"},
                                                     {"next_action", "/meta/next_action"}};

core::Result<store::records::Source> source_ending(StoreHandle& store, const std::string& project_id,
                                                   std::string_view tail) {
  KIV_TRY_ASSIGN(auto sources, store::sources::list_active_sources(store, project_id));
  for (auto& source : sources)
    if (source.locator.ends_with(tail)) return source;
  return core::fail(core::Error::not_found(std::string(tail)));
}

// What a request's accept, inspect and recover are for one writer. `request`
// is the request's JSON text (the proposal's id for a proposal application).
struct Road {
  const char* name;
  const char* key;
  // The request to make against the project as it is now.
  std::function<core::Result<std::string>(StoreHandle&, const fs::path&, const std::string& project_id)>
      request;
  // Its preview: {fingerprint, revision}.
  std::function<core::Result<std::pair<std::string, uint64_t>>(StoreHandle&, const fs::path&,
                                                               const std::string&)>
      preview;
  // The accept a child runs, answering its view's status.
  std::function<core::Result<Json>(StoreHandle&, const fs::path&, const std::string&, const std::string&,
                                   uint64_t)>
      accept;
  // The status words of an inspect; none when nothing is recorded.
  std::function<core::Result<std::optional<Json>>(StoreHandle&, const fs::path&, const std::string&)> inspect;
  // A recover at `revision`, answering its outcome words.
  std::function<core::Result<Json>(StoreHandle&, const fs::path&, const std::string&, uint64_t)> recover;
};

Json words(const Json& view, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = view.contains(key) ? view[key] : Json(nullptr);
  return out;
}

core::Result<Json> answer_of(core::Result<Answer> answered, std::initializer_list<const char*> keys) {
  if (!answered) return core::fail(std::move(answered.error()));
  return words(answered->view, keys);
}

core::Result<std::optional<Json>> inspected(core::Result<Answer> answered,
                                            std::initializer_list<const char*> keys) {
  if (!answered) return core::fail(std::move(answered.error()));
  if (answered->view.value("found", true) == false) return std::optional<Json>{};
  return std::optional<Json>(words(answered->view, keys));
}

document::DocumentRequest document_request(const store::records::Source& decision) {
  return {.version = 1,
          .request_key = "d-1",
          .change = {document::DocumentAction::Edit{
              .source_id = decision.id,
              .source_fingerprint = decision.fingerprint,
              .edit = {document::DocumentEdit::Fragment{"## Rationale", "## Why"}}}}};
}

core::Result<std::pair<std::string, uint64_t>> fingerprint_of(core::Result<Answer> previewed) {
  if (!previewed) return core::fail(std::move(previewed.error()));
  return std::pair{previewed->view["preview"]["fingerprint"].get<std::string>(),
                   previewed->view["project_revision"].get<uint64_t>()};
}

const std::vector<Road>& roads() {
  static const std::vector<Road> kRoads = {
      {.name = "document",
       .key = "d-1",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto decision, source_ending(store, project, "/adr/0001.md"));
         return core::codec::to_text(document_request(decision));
       },
       .preview =
           [](StoreHandle& store, const fs::path& root, const std::string& text) {
             auto request = core::codec::read_text<document::DocumentRequest>(text);
             return fingerprint_of(document::preview_or_accept_document(store, root, *request, false,
                                                                        std::nullopt, std::nullopt));
           },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto request = core::codec::read_text<document::DocumentRequest>(text);
             return answer_of(document::preview_or_accept_document(store, root, *request, true, fp, revision),
                              {"status"});
           },
       .inspect =
           [](StoreHandle& store, const fs::path& root, const std::string&) {
             return inspected(document::inspect_document(store, root, "d-1"),
                              {"status", "phase", "current_source"});
           },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(document::recover_document(store, root, "d-1", revision), {"status", "phase"});
           }},
      {.name = "creation",
       .key = "c-1",
       .request = [](StoreHandle&, const fs::path&, const std::string&) -> core::Result<std::string> {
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
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto decision, source_ending(store, project, "/adr/0001.md"));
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
             return inspected(batch::inspect_batch(store, root, "b-1"),
                              {"status", "phase", "current_sources"});
           },
       .recover =
           [](StoreHandle& store, const fs::path& root, const std::string&, uint64_t revision) {
             return answer_of(batch::recover_batch(store, root, "b-1", revision), {"status", "phase"});
           }},
      {.name = "work edit",
       .key = "h-1",
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto ledger, source_ending(store, project, "/work.yaml"));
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
         KIV_TRY_ASSIGN(Answer previewed, work_edit::edit_work_fields(store, root, *request, std::nullopt));
         return std::pair{previewed.view["preview_fingerprint"].get<std::string>(),
                          previewed.view["project_revision"].get<uint64_t>()};
       },
       .accept =
           [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
              uint64_t revision) {
             auto request = core::codec::read_text<host_save::HostSaveRequest>(text);
             return answer_of(
                 work_edit::edit_work_fields(store, root, *request, work_edit::WorkEditReview{revision, fp}),
                 {"status"});
           },
       .inspect = [](StoreHandle& store, const fs::path& root,
                     const std::string&) -> core::Result<std::optional<Json>> {
         KIV_TRY_ASSIGN(Json view, host_save::inspect_host_save(store, root, "h-1"));
         if (view["found"] == false) return std::optional<Json>{};
         Json seen = words(view, {"status", "phase", "current_source"});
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
       .request = [](StoreHandle& store, const fs::path&,
                     const std::string& project) -> core::Result<std::string> {
         KIV_TRY_ASSIGN(auto ledger, source_ending(store, project, "/work.yaml"));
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
         KIV_TRY_ASSIGN(organization_change::Plan plan,
                        organization_change::build_organization_plan(store, root, *change));
         return std::pair{plan.preview["fingerprint"].get<std::string>(), plan.project_revision};
       },
       .accept = [](StoreHandle& store, const fs::path& root, const std::string& text, const std::string& fp,
                    uint64_t revision) -> core::Result<Json> {
         auto change = core::codec::read_text<organization_change::OrganizationChange>(text);
         KIV_TRY_ASSIGN(auto outcome,
                        organization_change::apply_organization_change(store, root, *change, revision, fp));
         return Json{{"phase", outcome.receipt.phase}};
       },
       .inspect = [](StoreHandle& store, const fs::path& root,
                     const std::string&) -> core::Result<std::optional<Json>> {
         auto outcome = organization_change::inspect_organization_change(store, root, "o-1");
         if (!outcome && outcome.error().kind == core::ErrorKind::NotFound) return std::optional<Json>{};
         if (!outcome) return core::fail(std::move(outcome.error()));
         return std::optional<Json>(Json{{"phase", outcome->receipt.phase}});
       },
       .recover = [](StoreHandle& store, const fs::path& root, const std::string&,
                     uint64_t revision) -> core::Result<Json> {
         KIV_TRY_ASSIGN(auto outcome,
                        organization_change::recover_organization_change(store, root, "o-1", revision));
         return Json{{"phase", outcome.receipt.phase}};
       }},
      {.name = "proposal application",
       .key = "",
       .request = [](StoreHandle& store, const fs::path& root,
                     const std::string& project) -> core::Result<std::string> {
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
         for (const proposal::ReviewAction action :
              {proposal::ReviewAction::Submit, proposal::ReviewAction::Approve})
           KIV_TRY(proposal::review_proposal(store, root,
                                             {.proposal_id = made.proposal.id,
                                              .actor = "alice",
                                              .reason = "Checked",
                                              .expected_revision = revision(),
                                              .action = action}));
         return made.proposal.id;
       },
       .preview = [](StoreHandle&, const fs::path&,
                     const std::string&) -> core::Result<std::pair<std::string, uint64_t>> {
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
         KIV_TRY_ASSIGN(std::string project,
                        store.connection.query_value<std::string>(
                            "SELECT project_id FROM mutation_proposals WHERE id=?1", id));
         KIV_TRY_ASSIGN(auto proposal, store::mutation::load_proposal(store, project, id));
         KIV_TRY_ASSIGN(auto attempt, store::mutation_apply::latest_attempt_of_proposal(store, project, id));
         // An application that never started records nothing to recover.
         if (!attempt) return std::optional<Json>{};
         return std::optional<Json>(Json{{"proposal", core::codec::enum_name(proposal.status)},
                                         {"attempt", attempt->resolved_by ? "resolved" : "unfinished"}});
       },
       .recover = [](StoreHandle& store, const fs::path& root, const std::string& id,
                     uint64_t revision) -> core::Result<Json> {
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

const Road& road_named(std::string_view name) {
  for (const Road& road : roads())
    if (name == road.name) return road;
  std::abort();
}

// The child: the road's accept, its answer printed after the marker.
TEST(MovedWritesChild, Run) {
  const char* road = std::getenv(kRoadVar);
  if (road == nullptr) GTEST_SKIP() << "runs only as the child of the moved writes test";
  const char* root = std::getenv(kRootVar);
  StoreHandle store = runtime::testing::open_crash_store(root);
  auto answered = road_named(road).accept(store, root, std::getenv(kRequestVar), std::getenv(kFingerprintVar),
                                          std::stoull(std::getenv(kRevisionVar)));
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              answered ? answered->dump().c_str() : answered.error().display().c_str());
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MovedWrites : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    project.write("work.yaml", kLedger);
    project.write("adr/0001.md", kDecision);
    project.write_manifest(kManifest);
    refresh(project.store, project.root());
    root_ = project.root();
    moved_ = root_.parent_path() / (root_.filename().string() + "-moved");
    auto project_row = source::project::find_project_by_root(project.store, root_.string());
    ASSERT_TRUE(project_row) << project_row.error().display();
    project_id_ = project_row->id;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(moved_, ignored);
  }

  static void refresh(StoreHandle& store, const fs::path& root) {
    auto manifest = source::manifest::load_manifest(root);
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary =
        source::indexer::refresh_project_sources(store, root, *manifest, source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary) << summary.error().display();
  }

  // How the write left at `root` is found and finished: the next command's refresh, the
  // inspect, the recover (when anything is recorded), the files, the doctor.
  Json finish(const Road& road, const fs::path& root, const std::string& request, bool moved) {
    Json seen = Json::object();
    StoreHandle store = runtime::testing::open_crash_store(root);
    if (moved) {
      auto recorded = store::sources::find_project_by_id(store, project_id_);
      EXPECT_TRUE(recorded);
      auto rebound = doctor::rebind_root(
          store, root,
          {.id = project_id_, .expected_revision = recorded->project_revision, .reason = "folder moved"});
      EXPECT_TRUE(rebound) << rebound.error().display();
    }
    refresh(store, root);
    auto inspected = road.inspect(store, root, request);
    if (!inspected) return Json{{"inspect failed", inspected.error().display()}};
    seen["inspect"] = *inspected ? **inspected : Json("nothing recorded");
    const uint64_t revision = store::sources::find_project_by_id(store, project_id_)->project_revision;
    if (*inspected) {
      auto recovered = road.recover(store, root, request, revision);
      seen["recover"] = recovered ? *recovered : Json(recovered.error().display());
    }
    seen["work.yaml"] = core::hash::sha256_fingerprint(file_text(root / "work.yaml"));
    seen["adr"] = core::hash::sha256_fingerprint(file_text(root / "adr" / "0001.md"));
    Json findings = Json::array();
    auto report = doctor::diagnose_project(root, root / ".kiv" / "state.db", 1048576);
    if (report)
      for (const auto& finding : report->findings) findings.push_back(finding.code);
    seen["doctor"] = std::move(findings);
    return seen;
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
  fs::path moved_;
};

TEST_P(MovedWrites, AWriteKilledAtEachPhaseRecoversAfterAMoveAsWithout) {
  if (IsSkipped()) return;
  const Road& road = road_named(GetParam());
  auto request = road.request(project.store, root_, project_id_);
  ASSERT_TRUE(request) << request.error().display();
  auto previewed = road.preview(project.store, root_, *request);
  ASSERT_TRUE(previewed) << previewed.error().display();
  uint64_t revision = previewed->second;
  if (road.key[0] == '\0')
    revision = store::sources::find_project_by_id(project.store, project_id_)->project_revision;
  project.store.close();
  runtime::testing::ProjectCopy pristine;
  pristine.keep(root_);
  runtime::testing::ProjectCopy killed;
  const runtime::testing::CrashEnv env = {{kRoadVar, road.name},
                                          {kRootVar, root_.string()},
                                          {kRequestVar, *request},
                                          {kFingerprintVar, previewed->first},
                                          {kRevisionVar, std::to_string(revision)}};
  int runs = 0;
  for (const char* call : {"rename", "renameat", "renameat2"}) {
    for (int n = 1;; ++n) {
      ASSERT_LE(n, runtime::testing::kMaxCrashCalls);
      pristine.restore();
      const bool ended = runtime::testing::run_killed("MovedWritesChild.Run", call, n, env);
      const std::string run = std::string(call) + " #" + std::to_string(n);
      SCOPED_TRACE(run);
      runtime::testing::expect_children_left_nothing_for_good();
      killed.keep(root_);
      const Json in_place = finish(road, root_, *request, false);
      killed.restore();
      fs::rename(root_, moved_);
      const Json after_move = finish(road, moved_, *request, true);
      fs::rename(moved_, root_);
      EXPECT_EQ(after_move, in_place) << "in place: " << in_place.dump() << "\nmoved: " << after_move.dump();
      // Once recovered, nothing is left for the doctor to name.
      if (in_place.contains("recover")) {
        EXPECT_EQ(in_place["doctor"], Json::array()) << in_place.dump();
      }
      ++runs;
      if (ended || ::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(runs, 3) << "no write stopped between its phases";
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, MovedWrites,
                         ::testing::Values("document", "creation", "batch", "work edit", "organization",
                                           "proposal application"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace kiv::runtime::mutation::moved_writes_test
