// A source another write's application left unfinished (a proposal's apply
// killed after its start was recorded) is held by that application until it is
// recovered: every writer of the source is refused with one text, before it
// records anything (no receipt, no proposal, no snapshot, no revision), and
// once the application is recovered the same write goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/proposal/proposal_application.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/testing/writer_roads.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation::unfinished_application_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using store::opening::StoreHandle;

constexpr std::string_view kHeld = "source has an unfinished application; inspect and recover it first";

class UnfinishedApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = runtime::testing::write_road_project(project);
    ASSERT_TRUE(id) << id.error().display();
    project_id = *id;
  }
  std::string ledger_text() const {
    std::ifstream in(root() / "work.yaml", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // What the mutation area holds besides its lock files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!fs::exists(root() / ".kiv" / "mutations")) return names;
    for (const auto& entry : fs::directory_iterator(root() / ".kiv" / "mutations"))
      if (entry.path().extension() != ".lock") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  uint64_t revision() {
    return store::sources::find_project_by_id(project.store, project_id)->project_revision;
  }
  fs::path root() const { return project.root(); }

  // An approved proposal of the ledger whose application was started and never finished, as a kill
  // right after its start event leaves it.
  std::string start_an_application() {
    auto made =
        runtime::testing::writer_road("proposal application").request(project.store, root(), project_id);
    EXPECT_TRUE(made) << made.error().display();
    auto proposal = store::mutation::load_proposal(project.store, project_id, *made);
    EXPECT_TRUE(proposal);
    auto patch = core::mutation::decode_bound_proposal(store::records::core_proposal(*proposal));
    auto source = store::sources::find_active_source(project.store, project_id, proposal->source_id);
    EXPECT_TRUE(patch && source);
    auto prepared =
        proposal::prepare_proposal_write(project.store, root(), project_id, *source, *proposal, *patch);
    EXPECT_TRUE(prepared) << prepared.error().display();
    auto started = store::mutation_apply::start_application(project.store, project_id, revision(), *made,
                                                            prepared->plan, "alice", "Apply it");
    EXPECT_TRUE(started) << started.error().display();
    return *made;
  }

  context::testing::StoreProject project;
  std::string project_id;
};

// Each writer of the ledger, previewed and accepted while another application holds it.
TEST_F(UnfinishedApplication, EveryWriterOfItsSourceIsRefusedWithNothingRecorded) {
  const std::string held = start_an_application();
  const std::string ledger = ledger_text();
  for (const char* name : {"creation", "work edit", "organization", "proposal application"}) {
    SCOPED_TRACE(name);
    const runtime::testing::WriterRoad& road = runtime::testing::writer_road(name);
    auto request = road.request(project.store, root(), project_id);
    ASSERT_TRUE(request) << request.error().display();
    auto previewed = road.preview(project.store, root(), *request);
    ASSERT_TRUE(previewed) << previewed.error().display();
    const uint64_t at = road.key[0] == '\0' ? revision() : previewed->second;
    const std::vector<std::string> kept = entries();
    auto refused = road.accept(project.store, root(), *request, previewed->first, at);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
    EXPECT_EQ(refused.error().text, kHeld);
    auto inspected = road.inspect(project.store, root(), *request);
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_FALSE(*inspected) << (*inspected)->dump();
    EXPECT_EQ(revision(), at);
    EXPECT_EQ(ledger_text(), ledger);
    // No receipt, no snapshots: a lock file of the refused write is all it may have made.
    EXPECT_EQ(entries(), kept);
  }
  auto proposals = store::mutation::find_proposal_by_request_key(project.store, project_id, "h-1");
  ASSERT_TRUE(proposals);
  EXPECT_FALSE(*proposals) << "a refused work edit leaves no proposal";

  // A ledger batch is refused when it is planned.
  auto ledger_source = runtime::testing::source_ending(project.store, project_id, "/work.yaml");
  ASSERT_TRUE(ledger_source);
  const batch::BatchRequest request{
      .version = 1,
      .request_key = "b-ledger",
      .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::Human},
      .reason = "Retitle C",
      .change = {batch::BatchChange::Ledger{.source_id = ledger_source->id,
                                            .source_fingerprint = ledger_source->fingerprint,
                                            .operations = {{source::ledger_batch::FieldsOperation{
                                                .target = "C", .fields = Json{{"title", "D"}}}}}}}};
  auto planned =
      batch::preview_or_apply_batch(project.store, root(), request, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().text, "finish pending source proposal before a batch");

  // Recovered, the application lets the next writer through.
  auto recovered = proposal::review_proposal(project.store, root(),
                                             {.proposal_id = held,
                                              .actor = "alice",
                                              .reason = "Finish it",
                                              .expected_revision = revision(),
                                              .action = proposal::ReviewAction::Recover});
  ASSERT_TRUE(recovered) << recovered.error().display();
  const runtime::testing::WriterRoad& creation = runtime::testing::writer_road("creation");
  auto text = creation.request(project.store, root(), project_id);
  auto previewed = creation.preview(project.store, root(), *text);
  ASSERT_TRUE(previewed) << previewed.error().display();
  auto created = creation.accept(project.store, root(), *text, previewed->first, previewed->second);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ((*created)["status"], "completed");
}

}  // namespace
}  // namespace kiv::runtime::mutation::unfinished_application_test
