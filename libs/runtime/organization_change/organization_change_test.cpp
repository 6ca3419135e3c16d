/*
 * Exercises organization changes against a project on disk whose single ledger is work.yaml. The
 * plain fixture builds requests from the source as registered, then takes them through show, plan,
 * apply, replay and status in one process. The crash fixture plans one change, closes the store
 * and copies the project, so a child process can be killed inside an apply and the parent can
 * inspect what is left. Parent and child share only the project directory and a set of environment
 * variables. After a kill, the parent opens its own store and finishes or withdraws the change.
 */
#include "runtime/organization_change/organization_change.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/testing/application_project.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/management_project.hpp"
#include "runtime/testing/write_again.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::organization_change {
namespace organization_test {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;

// The items are chosen for the refusals below: A is ready and on milestone M-1, B is completed,
// and C is ready but has no milestone. There is no scope under meta, so one mapped leaf starts out
// absent.
constexpr std::string_view kLedger =
    "meta:\n  phase: M-1\n  focus: A\n  next_action: Start A\nmilestones:\n  - {id: M-1}\nwork_items:\n"
    "  - {id: A, title: A, status: ready, milestone: M-1}\n  - {id: B, title: B, status: completed}\n"
    "  - {id: C, title: C, status: ready}\n";
const std::map<std::string, std::string> kMapping = {{"phase", "/meta/phase"},
                                                     {"focus", "/meta/focus"},
                                                     {"scope", "/meta/scope"},
                                                     {"next_action", "/meta/next_action"}};

// These variables carry one change to the child process. child_env() fills them and
// OrganizationCrashChild.Run reads them, so both sides must agree on names and encoding: the
// request is codec text and the revision is decimal.
constexpr const char* kRootVar = "KIV_ORGANIZATION_CRASH_ROOT";
constexpr const char* kRequestVar = "KIV_ORGANIZATION_CRASH_REQUEST";
constexpr const char* kModeVar = "KIV_ORGANIZATION_CRASH_MODE";
constexpr const char* kFingerprintVar = "KIV_ORGANIZATION_CRASH_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_ORGANIZATION_CRASH_REVISION";

class Organization : public testing::ManagementProject {
 protected:
  // The ledger and manifest are written before refresh(), because request() later expects the
  // store to list exactly one active source.
  void SetUp() override {
    project.write("work.yaml", kLedger);
    project.write_manifest(testing::kLedgerSource);
    refresh();
    root_ = project.root();
  }

  // Reads the source id and fingerprint from the store at the time of the call, which binds the
  // request to the ledger as registered then. A request built after an apply can therefore differ
  // from an earlier one even with the same values.
  OrganizationChange request(std::map<std::string, Json> values, std::string key = "org-1",
                             std::string reason = "Next step") {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    EXPECT_TRUE(sources && sources->size() == 1);
    return {.version = 1,
            .request_key = std::move(key),
            .actor = {.host = "kiv-cli", .subject = "lead", .origin = core::HostEditOrigin::Human},
            .reason = std::move(reason),
            .source_id = sources->front().id,
            .source_fingerprint = sources->front().fingerprint,
            .mapping = kMapping,
            .values = std::move(values)};
  }

  // Revision and fingerprint both come from the preview, not from the store, so repeating a call
  // with the same preview repeats exactly the same arguments, even after the store has moved on.
  core::Result<OrganizationOutcome> apply(const OrganizationChange& change, const Json& previewed) {
    return apply_organization_change(project.store, root_, change,
                                     previewed["project_revision"].get<uint64_t>(),
                                     previewed["fingerprint"].get<std::string>());
  }

  fs::path directory(std::string_view key) {
    return root_ / ".kiv" / "mutations" / *organization_directory_name(key);
  }

  fs::path root_;
};

// The steps share one project and depend on their order: the refused apply must leave nothing
// behind, the real apply then writes, and the replay, key clash and status all rely on its
// completed receipt.
TEST_F(Organization, ShowPreviewApplyReplayAndStatus) {
  auto shown = show_organization_metadata(project.store, root_, request({}).source_id, kMapping);
  ASSERT_TRUE(shown) << shown.error().display();
  // The ledger has no /meta/scope, and a mapped leaf that is absent reads as null instead of
  // failing the show.
  EXPECT_EQ(shown->fields,
            (Json{{"phase", "M-1"}, {"focus", "A"}, {"scope", nullptr}, {"next_action", "Start A"}}));

  // The focus stays A, which the new scope contains and whose milestone equals the phase M-1, so
  // the plan is accepted. Fields left out of the values keep what the ledger holds.
  const OrganizationChange change =
      request({{"next_action", "Finish A"}, {"scope", Json::array({"A", "C"})}});
  auto previewed = build_organization_plan(project.store, root_, change);
  ASSERT_TRUE(previewed) << previewed.error().display();
  const Json preview = previewed->preview;
  EXPECT_EQ(preview["operation"], "organization.change");
  EXPECT_EQ(preview["entity_changes"], 0);
  EXPECT_EQ(preview["after"]["next_action"], "Finish A");
  EXPECT_EQ(preview["before"]["next_action"], "Start A");

  // Only the fingerprint is replaced; request and revision stay as previewed, so the refusal can
  // come only from the fingerprint comparison.
  Json stale = preview;
  stale["fingerprint"] = "sha256:" + std::string(64, '0');
  auto refused = apply(change, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "organization preview is stale");
  // A stale preview is refused before the change gets its directory, so the same key still works
  // for the apply that follows.
  EXPECT_FALSE(fs::exists(directory("org-1")));

  auto applied = apply(change, preview);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->receipt.phase, "completed");
  EXPECT_EQ(applied->source_written, true);
  EXPECT_NE(read_file(root_ / "work.yaml").find("Finish A"), std::string::npos);
  const std::string written = read_file(root_ / "work.yaml");

  // The arguments still carry the revision from before the first apply. The completed change is
  // answered again instead of being refused as outdated, and the ledger keeps its bytes.
  auto replayed = apply(change, preview);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->replayed, true);
  EXPECT_EQ(replayed->source_written, false);
  EXPECT_EQ(read_file(root_ / "work.yaml"), written);

  // The key already belongs to the completed change. A different reason and a missing scope make
  // this another request, so it is refused and not taken for a replay.
  auto other = apply(request({{"next_action", "Finish A"}}, "org-1", "Another reason"), preview);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "request key belongs to a different organization plan");

  auto status = inspect_organization_change(project.store, root_, "org-1");
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->source_written, false);
  EXPECT_EQ(status->receipt.phase, "completed");
  auto missing = inspect_organization_change(project.store, root_, "never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "organization request");
}

TEST_F(Organization, PlanningRefusesBadValues) {
  struct Case {
    const char* name;
    OrganizationChange change;
    std::string message;
  };
  // Each case breaks one rule and leaves the rest valid. An empty scope is a real list that cannot
  // contain focus A, unlike an absent scope. B is tried with a null phase, so its completed status
  // is what refuses it, not a milestone mismatch. C is open, but has no milestone while the phase
  // remains M-1.
  const Case cases[] = {
      {"long key", request({}, std::string(513, 'k')), "bounded organization request key required"},
      {"empty scope with a focus", request({{"scope", Json::array()}}),
       "focus is outside the selected scope"},
      {"completed focus", request({{"focus", "B"}, {"phase", nullptr}}),
       "current focus requires nonterminal, recognized source work; use domain actions to reopen it"},
      {"focus off the phase", request({{"focus", "C"}}),
       "focus and phase disagree with the source work milestone"},
      {"duplicate scope", request({{"scope", Json::array({"A", "A"})}}), "duplicate scope work key"},
      {"blank next action", request({{"next_action", " "}}),
       "next_action must be a bounded nonempty string or null"},
      {"blank reason", request({}, "org-2", " "), "organization version 1 and bounded reason required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = build_organization_plan(project.store, root_, c.change);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.message);
  }
  // A focus of a blocked-free open item inside the scope and the phase passes.
  EXPECT_TRUE(build_organization_plan(project.store, root_, request({{"scope", Json::array({"A"})}})));
}

// The child: one apply or recover, its view printed after the marker.
TEST(OrganizationCrashChild, Run) {
  // In an ordinary test run the variable is unset and the test skips; only a parent that passes
  // child_env() makes it do any work.
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the organization crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  auto change = core::codec::read_text<OrganizationChange>(std::getenv(kRequestVar));
  ASSERT_TRUE(change) << change.error().display();
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  // Any mode other than "apply" recovers. Recover needs just the request key and the revision, so
  // the fingerprint variable goes unused there.
  auto result = std::string(std::getenv(kModeVar)) == "apply"
                    ? apply_organization_change(store, root, *change, revision, std::getenv(kFingerprintVar))
                    : recover_organization_change(store, root, change->request_key, revision);
  // Prints the receipt's phase on success and the error text on failure; a refused change does not
  // itself fail the child test.
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->receipt.phase.c_str() : result.error().display().c_str());
}

class OrganizationCrash : public Organization {
 protected:
  // The plan is built while the store is open. The store is then closed before the project is
  // copied, so this process holds no handle on it while the copy is taken or a child runs.
  void SetUp() override {
    Organization::SetUp();
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    change_ = request({{"next_action", "Finish A"}});
    auto previewed = build_organization_plan(project.store, root_, change_);
    ASSERT_TRUE(previewed) << previewed.error().display();
    preview_ = previewed->preview;
    before_ = read_file(root_ / "work.yaml");
    project.store.close();
    pristine_.keep(root_);
  }

  // Everything comes from the stored request and preview, so each child attempts the identical
  // change whatever earlier runs did to the project.
  testing::CrashEnv child_env(const std::string& mode) const {
    return {{kRootVar, root_.string()},
            {kModeVar, mode},
            {kRequestVar, core::codec::to_text(change_)},
            {kFingerprintVar, preview_["fingerprint"].get<std::string>()},
            {kRevisionVar, std::to_string(preview_["project_revision"].get<uint64_t>())}};
  }

  bool run_killed(const std::string& mode, const std::string& call, int n) {
    return testing::run_killed("OrganizationCrashChild.Run", call, n, child_env(mode));
  }

  // After a run: the ledger holds its old or its new bytes, and recover (or,
  // without a receipt, the same apply) completes the change.
  void check_and_finish(const std::string& run) {
    SCOPED_TRACE(run);
    const std::string ledger = read_file(root_ / "work.yaml");
    EXPECT_TRUE(ledger == before_ || ledger.find("Finish A") != std::string::npos) << ledger;
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    // An error here means the receipt could not be loaded or failed its checks, which fails the
    // test. An empty optional is legitimate: the child died before a receipt was recorded.
    auto receipt = load_organization_receipt(root_, project_id, change_.request_key);
    ASSERT_TRUE(receipt) << receipt.error().display();
    // The killed child may already have advanced the store, so the revision is read again instead
    // of being taken from the preview.
    const uint64_t current = store::sources::find_project_by_id(store, project_id)->project_revision;
    auto finished = *receipt ? recover_organization_change(store, root_, change_.request_key, current)
                             : apply_organization_change(store, root_, change_, current,
                                                         preview_["fingerprint"].get<std::string>());
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->receipt.phase, "completed");
    EXPECT_NE(read_file(root_ / "work.yaml").find("Finish A"), std::string::npos);
    // Looks at the root's direct entries only, where work.yaml lives, for temporary write files
    // that survived the kill and the completion.
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-write-")) << entry.path();
  }

  OrganizationChange change_;
  Json preview_;
  std::string before_;
  testing::ProjectCopy pristine_;
};

TEST_F(OrganizationCrash, KilledAnywhereThenRecoverOrTheSameApplyCompletes) {
  if (IsSkipped()) return;
  testing::kill_at_every_step(pristine_, {.child_test = "OrganizationCrashChild.Run",
                                          .env = child_env("apply"),
                                          .check = [&](const std::string& run) { check_and_finish(run); },
                                          .write_again =
                                              [&](const std::string&) {
                                                // Opens a fresh handle, since the one in
                                                // check_and_finish() ended with that function.
                                                store::opening::StoreHandle store =
                                                    testing::open_crash_store(root_);
                                                return testing::create_work_again(store, root_);
                                              }});
}

TEST_F(OrganizationCrash, ExternalEditAfterPrepareIsKeptAndTheChangeWithdrawn) {
  if (IsSkipped()) return;
  // Killed at the ledger's install: the receipt is prepared, the ledger untouched.
  bool prepared = false;
  // Tries successive renameat calls until a receipt exists while the ledger still has its old
  // bytes. The copy is restored each time, because an earlier attempt may have left files or
  // replaced the ledger.
  for (int n = 1; n <= 10 && !prepared; ++n) {
    pristine_.restore();
    if (run_killed("apply", "renameat", n)) break;
    auto receipt = load_organization_receipt(root_, project_id, change_.request_key);
    prepared = receipt && *receipt && read_file(root_ / "work.yaml") == before_;
  }
  ASSERT_TRUE(prepared);
  // A trailing YAML comment alters no value, yet the bytes now match neither the recorded before
  // text nor the after text, so recover can neither write over them nor count the change as done.
  const std::string edited = before_ + "# a note\n";
  testing::write_file(root_ / "work.yaml", edited);
  store::opening::StoreHandle store = testing::open_crash_store(root_);
  const uint64_t current = store::sources::find_project_by_id(store, project_id)->project_revision;
  // A line appended to the store's ledger moves the store on first.
  ASSERT_TRUE(mutation::refresh_registered_sources(store, root_));
  // Recover must be given the revision after the refresh; the one read before it is already out of
  // date.
  const uint64_t now = store::sources::find_project_by_id(store, project_id)->project_revision;
  ASSERT_GT(now, current);
  auto recovered = recover_organization_change(store, root_, change_.request_key, now);
  // Withdrawal is a successful result: the outcome carries the settled receipt, and the reason
  // sits in completion, so both have to be checked.
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_TRUE(recovered->withdrawn);
  ASSERT_FALSE(recovered->completion);
  EXPECT_EQ(recovered->completion.error().text,
            "source differs from both recorded states; preserve external changes; the organization change "
            "wrote nothing and was withdrawn, so its request key is free for a new preview");
  EXPECT_EQ(recovered->receipt.project_revision, now) << "the answer names the store's revision of now";
  EXPECT_EQ(read_file(root_ / "work.yaml"), edited);
  auto gone = inspect_organization_change(store, root_, change_.request_key);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, core::ErrorKind::NotFound);
  // The key is free; the request itself was bound to the ledger as it was.
  auto stale = apply_organization_change(
      store, root_, change_, store::sources::find_project_by_id(store, project_id)->project_revision,
      preview_["fingerprint"].get<std::string>());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, "organization source fingerprint changed");
}

}  // namespace organization_test
}  // namespace kiv::runtime::organization_change
