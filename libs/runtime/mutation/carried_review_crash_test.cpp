// A reviewed document (its public example flagged by the secret screen and
// cleared by a content review) changed where the reviewed line stays as it
// was, through `document change` and through `batch change`, each accept
// killed at every call: whatever a run left, its recover (or, before any
// receipt, the same accept) finishes, the new text is in place with the
// review it carries, the project's sources refresh whole (as `status` reads
// them) and a next write works.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/write_again.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation::carried_review_crash_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using store::opening::StoreHandle;

constexpr const char* kRoadVar = "KIV_REVIEWED_ROAD";
constexpr const char* kRootVar = "KIV_REVIEWED_ROOT";
constexpr const char* kRequestVar = "KIV_REVIEWED_REQUEST";
constexpr const char* kFingerprintVar = "KIV_REVIEWED_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_REVIEWED_REVISION";

constexpr std::string_view kReviewed =
    "---\nid: ADR-2\nstatus: accepted\n---\n# Read secrets from the environment\n\n## Context\n\nAt start.\n"
    "\n## Decision\n\n    secret := os.Getenv(\"APP_SECRET\")\n";
constexpr std::string_view kManifest =
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
    "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";

const document::DocumentEdit kEdit{document::DocumentEdit::Fragment{"At start.", "When a service starts."}};

// A writer that changes the reviewed document: its accept, and its inspect and recover of the key.
struct Road {
  std::function<std::string(const store::records::Source&)> request;
  std::function<core::Result<Answer>(StoreHandle&, const fs::path&, const std::string&, bool,
                                     const std::optional<std::string>&, std::optional<uint64_t>)>
      submit;
  std::function<core::Result<Answer>(StoreHandle&, const fs::path&)> inspect;
  std::function<core::Result<Answer>(StoreHandle&, const fs::path&, uint64_t)> recover;
};

Road road(std::string_view name) {
  if (name == "document")
    return {
        .request =
            [](const store::records::Source& decision) {
              return core::codec::to_text(document::DocumentRequest{
                  .version = 1,
                  .request_key = "reviewed",
                  .change = {document::DocumentAction::Edit{
                      .source_id = decision.id, .source_fingerprint = decision.fingerprint, .edit = kEdit}}});
            },
        .submit =
            [](StoreHandle& store, const fs::path& root, const std::string& text, bool accept,
               const std::optional<std::string>& fingerprint, std::optional<uint64_t> revision) {
              auto request = core::codec::read_text<document::DocumentRequest>(text);
              return document::preview_or_accept_document(store, root, *request, accept, fingerprint,
                                                          revision);
            },
        .inspect = [](StoreHandle& store,
                      const fs::path& root) { return document::inspect_document(store, root, "reviewed"); },
        .recover =
            [](StoreHandle& store, const fs::path& root, uint64_t revision) {
              return document::recover_document(store, root, "reviewed", revision);
            }};
  return {
      .request =
          [](const store::records::Source& decision) {
            return core::codec::to_text(batch::BatchRequest{
                .version = 1,
                .request_key = "reviewed",
                .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::Human},
                .reason = "Say when",
                .change = {batch::BatchChange::Related{{batch::RelatedChange{
                    batch::RelatedChange::Document{.source_id = decision.id,
                                                   .source_fingerprint = decision.fingerprint,
                                                   .edit = kEdit}}}}}});
          },
      .submit =
          [](StoreHandle& store, const fs::path& root, const std::string& text, bool accept,
             const std::optional<std::string>& fingerprint, std::optional<uint64_t> revision) {
            auto request = core::codec::read_text<batch::BatchRequest>(text);
            return batch::preview_or_apply_batch(store, root, *request, accept, fingerprint, revision);
          },
      .inspect = [](StoreHandle& store,
                    const fs::path& root) { return batch::inspect_batch(store, root, "reviewed"); },
      .recover = [](StoreHandle& store, const fs::path& root,
                    uint64_t revision) { return batch::recover_batch(store, root, "reviewed", revision); }};
}

// The child: the road's accept, its view printed after the marker.
TEST(CarriedReviewCrashChild, Run) {
  const char* name = std::getenv(kRoadVar);
  if (name == nullptr) GTEST_SKIP() << "runs only as the child of the carried review crash test";
  const char* root = std::getenv(kRootVar);
  StoreHandle store = runtime::testing::open_crash_store(root);
  auto answered =
      road(name).submit(store, root, std::getenv(kRequestVar), true,
                        std::string(std::getenv(kFingerprintVar)), std::stoull(std::getenv(kRevisionVar)));
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              answered ? answered->view.dump().c_str() : answered.error().display().c_str());
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CarriedReviewCrash : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    project.write("work.yaml", "work_items:\n  W-1: {title: One, status: ready}\n");
    project.write("adr/0002.md", kReviewed);
    project.write_manifest(kManifest);
    auto draft = source::reviews::review_file(project.root(), "adr/0002.md");
    ASSERT_TRUE(draft) << draft.error().display();
    ASSERT_FALSE(draft->assessment.findings.empty());
    draft->reviewer = "ana";
    draft->reviewed_at = 1700000000000;
    for (const auto& f : draft->assessment.findings) draft->decisions.push_back({f.id, "a public example"});
    ASSERT_TRUE(source::reviews::record_review(project.root(), *draft));
    root_ = project.root();
    ASSERT_TRUE(refreshed(project.store));
    auto sources = store::sources::list_active_sources(project.store, project_id_);
    ASSERT_TRUE(sources);
    store::records::Source decision;
    for (const auto& source : *sources)
      if (source.locator.ends_with("/adr/0002.md")) decision = source;
    ASSERT_FALSE(decision.id.empty());
    road_ = road(GetParam());
    request_ = road_.request(decision);
    auto previewed = road_.submit(project.store, root_, request_, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(previewed) << previewed.error().display();
    fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
    revision_ = previewed->view["project_revision"].get<uint64_t>();
    after_ = std::string(kReviewed);
    after_.replace(after_.find("At start."), 9, "When a service starts.");
  }

  // Every source refreshed whole, as `status` refreshes them first.
  ::testing::AssertionResult refreshed(StoreHandle& store) {
    auto manifest = source::manifest::load_manifest(root_);
    if (!manifest) return ::testing::AssertionFailure() << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(store, root_, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    if (!summary) return ::testing::AssertionFailure() << summary.error().display();
    if (!summary->ok) return ::testing::AssertionFailure() << core::codec::to_text(*summary);
    project_id_ = summary->project_id;
    return ::testing::AssertionSuccess();
  }

  void check_and_finish(const std::string& run) {
    SCOPED_TRACE(run);
    const fs::path document = root_ / "adr" / "0002.md";
    const std::string held = file_text(document);
    EXPECT_TRUE(held == kReviewed || held == after_) << held;
    StoreHandle store = runtime::testing::open_crash_store(root_);
    auto inspected = road_.inspect(store, root_);
    ASSERT_TRUE(inspected) << inspected.error().display();
    const uint64_t current = store::sources::find_project_by_id(store, project_id_)->project_revision;
    auto finished = inspected->view["found"] == true
                        ? road_.recover(store, root_, current)
                        : road_.submit(store, root_, request_, true, fingerprint_, revision_);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->view["status"], "completed") << finished->view.dump();
    EXPECT_EQ(file_text(document), after_);
    // The new text reads with the review it carried.
    auto carried = source::locator::find_archived_review(root_, document, after_);
    ASSERT_TRUE(carried) << carried.error().display();
    EXPECT_TRUE(carried->has_value());
    EXPECT_TRUE(refreshed(store));
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
  Road road_;
  std::string request_;
  std::string fingerprint_;
  uint64_t revision_ = 0;
  std::string after_;
  runtime::testing::ProjectCopy pristine_;
};

TEST_P(CarriedReviewCrash, AcceptKilledAtEveryCall) {
  if (IsSkipped()) return;
  project.store.close();
  pristine_.keep(root_);
  runtime::testing::kill_at_every_step(pristine_,
                                       {.child_test = "CarriedReviewCrashChild.Run",
                                        .env = {{kRoadVar, GetParam()},
                                                {kRootVar, root_.string()},
                                                {kRequestVar, request_},
                                                {kFingerprintVar, fingerprint_},
                                                {kRevisionVar, std::to_string(revision_)}},
                                        .check = [&](const std::string& run) { check_and_finish(run); },
                                        .write_again =
                                            [&](const std::string&) {
                                              StoreHandle store = runtime::testing::open_crash_store(root_);
                                              return runtime::testing::create_work_again(store, root_);
                                            }});
}

INSTANTIATE_TEST_SUITE_P(DocumentAndBatch, CarriedReviewCrash, ::testing::Values("document", "batch"));

}  // namespace
}  // namespace kiv::runtime::mutation::carried_review_crash_test
