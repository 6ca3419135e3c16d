/*
 * Checks the two completion verifications against ledger and report files on disk and the store
 * that indexes them. A test writes a ledger, starts a session where one is needed, records
 * evidence over real bytes, builds a request from evidence keys and compares the rendered status.
 * The ledger comes first, because sessions, evidence and requests name its work items. Error texts
 * are compared with their category prefix, so a changed error kind fails a test as surely as a
 * changed message does.
 */
#include "runtime/completion/report_verification.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/error_report.hpp"
#include "runtime/testing/graph_project.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::completion {
namespace {

using Criteria = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The items made by work_line cite G-1, so a ledger holding them has to begin with this goal.
constexpr std::string_view kGoal = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n";

// `extra` lands directly after the goals list, inside the item's braces, so it must bring its own
// leading comma: key "W-8" with ", blocker: x" ends in "goals: [G-1], blocker: x}". The doubled
// braces are fmt's escape for single ones.
std::string work_line(std::string_view key, std::string_view extra = {}) {
  return fmt::format(
      "  {}: {{title: Item {}, status: in_progress, acceptance: [It works, It ships], goals: "
      "[G-1]{}}}\n",
      key, key, extra);
}

class ReportVerification : public testing::OrganizationProject {
 protected:
  // Shared by the recorded evidence and the completion request, so no case fails merely because
  // the two disagree on it.
  const std::string sha_ = std::string(40, 'c');
  // The same text that write_work hands to write_project, kept for the case that registers the
  // ledger itself as its report.
  std::string ledger_;

  // `lines` as the ledger's work items.
  void write_work(std::string_view lines) {
    write_project(std::string(kGoal) + "work_items:\n" + std::string(lines));
  }

  store::projection::ProjectedWorkItem work_item(const std::string& key) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, key);
    EXPECT_TRUE(item) << item.error().display();
    return *item;
  }

  // The completion request of `work` binding each criterion to the evidence of the given keys.
  core::mutation::MutationPatch request(const std::string& work, const Criteria& criteria) {
    return completion_request(work, sha_, criteria);
  }

  core::Status verify(const core::mutation::MutationPatch& patch, const std::optional<std::string>& session) {
    return verify_completion_report(project.store, project.root(), project_id, patch, session);
  }

  // Evidence of `work` registered for `bytes` written at `locator`.
  void record_bytes(const std::string& key, const std::string& work, const std::string& locator,
                    const std::string& bytes) {
    // A locator with a scheme names no project file, so nothing is written for it; the digest is
    // still taken from `bytes` and the evidence registers like any other.
    if (locator.find("://") == std::string::npos) project.write(locator, bytes);
    auto recorded = store::evidence::record_evidence(project.store, project_id, revision(),
                                                     {.external_key = key,
                                                      .work_item_key = work,
                                                      .evidence_type = "verification_report",
                                                      .level = core::EvidenceLevel::LocallyVerified,
                                                      .summary = "Report",
                                                      .locator = locator,
                                                      .sha256 = core::hash::sha256_hex(bytes),
                                                      .source_sha = sha_,
                                                      .command = "make test",
                                                      .scope = {"src"},
                                                      .verified_at = 1700000000000});
    // A fatal assertion in a void helper ends the helper, not the test that called it; the test
    // runs on with the failure recorded.
    ASSERT_TRUE(recorded) << recorded.error().display();
  }
};

// Success renders as "ok", so one expected string per case can describe either outcome.
std::string message(const core::Status& status) {
  return status ? std::string("ok") : core::render_report(status.error()).message;
}

// One ledger holds an item for each case, W-0 to W-9, and is written once; the evidence of a case
// is recorded just before that case is verified.
TEST_F(ReportVerification, JudgesTheBoundReports) {
  // Each case its own work item and evidence keys, so no case sees another's evidence.
  using Evidence = std::function<void(const std::string& work)>;
  // `expected` may contain <1> or <2>, standing for the id of the evidence recorded under "/1" or
  // "/2". Those ids exist only after recording, so the loop below fills them in.
  struct Case {
    std::string name;
    std::string extra;  // the item's extra ledger fields
    Evidence evidence;
    bool split = false;    // "It ships" bound to <2> instead of <1>
    std::string expected;  // "ok" or the start of the rendered message
  };
  // The work key is appended to the locator: "reports/" becomes "reports/W-0", while ".kiv/r-"
  // becomes ".kiv/r-W-3", a file directly in .kiv and not in a folder below it. The locator is
  // captured by value because the returned function outlives this call.
  const auto report_at = [this](std::string locator) -> Evidence {
    return [this, locator](const std::string& work) {
      record_report(work + "/1", work, sha_, {"It works", "It ships"}, locator + work);
    };
  };
  const std::string runtime_state =
      "required evidence missing: completion report cannot be the changing source or mutable runtime state";
  // The position in this table is the number in the work key, and `extra` goes to that same item.
  // ledger_ is still empty here; the ledger case captures `this` and reads the member when it
  // runs, after it was filled.
  const std::vector<Case> cases = {
      {"a report elsewhere in the project passes", "", report_at("reports/"), false, "ok"},
      {"under .kiv/artifacts passes", "", report_at(".kiv/artifacts/"), false, "ok"},
      {"under .kiv/cache is runtime state", "", report_at(".kiv/cache/"), false, runtime_state},
      {"directly in .kiv is runtime state", "", report_at(".kiv/r-"), false, runtime_state},
      {"the work item's own ledger file", "",
       [this](const std::string& work) { record_bytes(work + "/1", work, "work.yaml", ledger_); }, false,
       runtime_state},
      {"changed bytes fail the registered digest", "",
       [this](const std::string& work) {
         record_report(work + "/1", work, sha_, {"It works", "It ships"}, "reports/" + work);
         // Overwriting has to follow the registration: the store then holds the digest of the old
         // bytes while the disk holds new ones.
         project.write("reports/" + work, "{}");
       },
       false, "source fingerprint conflict: registered content SHA256 does not match"},
      {"two reports, one not citing its criterion", "",
       [this](const std::string& work) {
         // Both reports cite "It works" alone. With `split` set, that criterion is met by report
         // 1, and "It ships" fails on report 2, which is why the message names <2>.
         record_report(work + "/1", work, sha_, {"It works"}, "reports/a" + work);
         record_report(work + "/2", work, sha_, {"It works"}, "reports/b" + work);
       },
       true, "required evidence missing: evidence <2> does not verify acceptance: It ships"},
      {"a blank blocker passes", ", blocker: '  '", report_at("reports/"), false, "ok"},
      {"an active blocker fails after the evidence passed", ", blocker: x", report_at("reports/"), false,
       "dependency blocked: work has an active blocker; resolve it before completion"},
      {"bytes that are not a report", "",
       [this](const std::string& work) { record_bytes(work + "/1", work, "reports/" + work, "[1]"); }, false,
       "required evidence missing: evidence <1> has no valid completion report: "},
  };
  std::string lines;
  for (size_t i = 0; i < cases.size(); ++i) lines += work_line(fmt::format("W-{}", i), cases[i].extra);
  // Must stay equal to what write_work composes from the same lines. The ledger case writes this
  // text over work.yaml, and a difference would change the source as well as the evidence.
  ledger_ = std::string(kGoal) + "work_items:\n" + lines;
  write_work(lines);
  const std::string session = start_session("W-0");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string work = fmt::format("W-{}", i);
    c.evidence(work);
    // For W-6, the split case, this binds "It works" to W-6/1 and "It ships" to W-6/2; an unsplit
    // case binds both criteria to "/1".
    const Criteria criteria{{"It works", {work + "/1"}}, {"It ships", {work + (c.split ? "/2" : "/1")}}};
    const core::Status status = verify(request(work, criteria), session);
    std::string expected = c.expected;
    for (const std::string n : {"1", "2"}) {
      const auto at = expected.find("<" + n + ">");
      // Skipping here also avoids looking up evidence "/2", which most cases never record.
      if (at == std::string::npos) continue;
      auto found =
          store::evidence::find_visible_evidence(project.store.connection, project_id, work + "/" + n);
      ASSERT_TRUE(found) << found.error().display();
      expected.replace(at, 3, found->evidence.id);
    }
    // Compares a prefix of the message, so the last case can leave the parser's reason after "no
    // valid completion report: " open.
    EXPECT_EQ(message(status).substr(0, expected.size()), expected) << message(status);
    EXPECT_EQ(static_cast<bool>(status), c.expected == "ok");
  }
}

// Starts from a request that passes and changes one thing at a time, so each refusal can be put
// down to that change.
TEST_F(ReportVerification, RefusesWithoutReadingWhatItCannotTrust) {
  write_work(work_line("W-1"));
  const std::string session = start_session("W-1");
  record_report("E-1", "W-1", sha_, {"It works", "It ships"}, "reports/r.json");
  const core::mutation::MutationPatch good = request("W-1", {{"It works", {"E-1"}}, {"It ships", {"E-1"}}});
  ASSERT_TRUE(verify(good, session)) << message(verify(good, session));

  // Without a completion binding there is nothing to verify, not even a session.
  core::mutation::MutationPatch plain = good;
  // The completion binding lives in work_action. Passing no session as well shows that the missing
  // binding is noticed before the session is asked for.
  plain.work_action.reset();
  EXPECT_TRUE(verify(plain, std::nullopt));
  EXPECT_EQ(message(verify(good, std::nullopt)), "invalid input: completion requires a session");

  core::mutation::MutationPatch moved = good;
  // The request still names W-1 by key, but a fresh ULID cannot equal the id of the indexed item.
  moved.target.meta.id = core::ulid::generate(1);
  EXPECT_EQ(message(verify(moved, session)),
            "source fingerprint conflict: completion target identity changed");

  // A remote locator is refused before any file is looked for.
  record_bytes("E-2", "W-1", "https://example.com/r.json", "{}");
  // "It works" stays bound to the good E-1, so the refusal can come only from the locator of E-2.
  EXPECT_EQ(message(verify(request("W-1", {{"It works", {"E-1"}}, {"It ships", {"E-2"}}}), session)),
            "operation is not implemented: completion requires a registered local report file");
}

class DependencySources : public testing::GraphProject {};

// A and B sit in different ledgers, so the edge from A to B makes the check cross from A's source
// into other.yaml.
TEST_F(DependencySources, EverySourceBehindTheGraphMustBeCurrent) {
  write_ledgers("  - {id: A, title: A, status: in_progress, depends_on: [B]}\n",
                "  - {id: B, title: B, status: completed}\n");
  auto item = store::projection::find_projected_work_item(project.store.connection, project_id, "A");
  ASSERT_TRUE(item) << item.error().display();
  // The id of the source that projects A. The check accepts edges this source declared but does
  // not judge whether it is current.
  const std::string own = item->source->id;
  EXPECT_TRUE(verify_dependency_sources(project.store, project.root(), project_id, "A", own));

  // The other ledger's bytes change without a re-index: its projection no longer stands.
  project.write("other.yaml", "work_items:\n  - {id: B, title: B changed, status: completed}\n");
  // The disk now differs from what was indexed for B, and B is reachable from A, so its source is
  // read and refused.
  const core::Status stale = verify_dependency_sources(project.store, project.root(), project_id, "A", own);
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error().display(),
      "source fingerprint conflict: proposal source bytes changed; create a new proposal from current facts");
  // Its own source is the caller's to check; a change there is not judged here.
  write_ledgers("  - {id: A, title: A, status: in_progress}\n", "  - {id: B, title: B, status: completed}\n");
  // A has no depends_on any more, so the edited work.yaml is A's own source and no other source is
  // behind the graph.
  project.write("work.yaml", "work_items:\n  - {id: A, title: A edited, status: in_progress}\n");
  EXPECT_TRUE(verify_dependency_sources(project.store, project.root(), project_id, "A", own));
}

}  // namespace
}  // namespace kiv::runtime::completion
