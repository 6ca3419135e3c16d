/*
 * Exercises `edit_work_fields` on a host save project: its refusals, a preview followed by its
 * apply and a repeat of that apply, a source file ahead of its index, and saves racing at one
 * revision. The fixture's helpers build a delegated request and pass it on with or without a
 * review, which is what selects apply or preview. Applies meant to succeed carry fingerprints and
 * a revision that a preview returned or the fixture reports.
 */
#include "runtime/work_edit/work_edit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/host_save_project.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::work_edit {
namespace {

using core::HostEditOrigin;
using core::Json;

class WorkEdit : public testing::HostSaveProject {
 protected:
  // With the default arguments the request suits a preview: its fingerprint is empty, which a
  // preview fills in and an apply refuses. The request key is the same each time, so a test that
  // runs several distinct saves has to overwrite it.
  host_save::HostSaveRequest edit(Json values, std::string fingerprint = "",
                                  HostEditOrigin origin = HostEditOrigin::DelegatedAgent) {
    host_save::HostChange change = fields(std::move(values));
    std::get<host_save::HostChange::Fields>(change.value).source_fingerprint = std::move(fingerprint);
    return request(std::move(change), "edit/1", "Sharpen the title", origin);
  }
  core::Result<host_save::HostSaveOutcome> run(const host_save::HostSaveRequest& r,
                                               const std::optional<WorkEditReview>& review = std::nullopt) {
    return edit_work_fields(project.store, project.root(), r, review);
  }
};

TEST_F(WorkEdit, OnlyDelegatedTextEditsOfWorkItems) {
  struct Case {
    Json values;
    std::string message;
  };
  // The first two fail on the field name, the third on the type of its value and the empty object
  // on naming no field. The array is stopped earlier, which is why its message differs.
  const Case cases[] = {
      {Json{{"status", "completed"}}, std::string(kTextFieldsOnly)},
      {Json{{"owner", "ana"}}, std::string(kTextFieldsOnly)},
      {Json{{"title", 3}}, std::string(kTextFieldsOnly)},
      {Json::object(), std::string(kTextFieldsOnly)},
      {Json::array(), "work edit fields must be an object"},
  };
  for (const Case& c : cases) {
    auto refused = run(edit(c.values));
    ASSERT_FALSE(refused) << c.values.dump();
    EXPECT_EQ(refused.error().text, c.message) << c.values.dump();
  }
  // The fields are valid, so the origin is what gets refused. The review value "f" is never
  // compared, because this check comes before the submission.
  auto ai = run(edit(Json{{"title", "x"}}, "", HostEditOrigin::AiAccepted), WorkEditReview{revision(), "f"});
  ASSERT_FALSE(ai);
  EXPECT_EQ(ai.error().text, kDelegatedOnly);
  auto goal = edit(Json{{"title", "x"}});
  // Just the kind changes; the fields stay valid, so the refusal can come from nothing but the
  // kind.
  std::get<host_save::HostChange::Fields>(goal.change.value).kind = core::EntityKind::Goal;
  EXPECT_EQ(run(goal).error().text, "work edit requires work fields");
  // Without a review this same edit would be a preview and get its fingerprint filled in. With
  // one, the empty fingerprint is refused before anything is submitted.
  auto blank = run(edit(Json{{"title", "x"}}), WorkEditReview{revision(), "f"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, kFingerprintRequired);
}

TEST_F(WorkEdit, APreviewThenItsApplyThenAReplay) {
  // No fingerprint is passed, so the two comparisons with `ledger_fingerprint()` show that the
  // preview filled it in.
  auto previewed = run(edit(Json{{"title", "Sharper"}, {"next_action", "Write it"}}));
  ASSERT_TRUE(previewed) << previewed.error().display();
  const Json& view = previewed->view;
  EXPECT_EQ(view["view"], "work_edit");
  EXPECT_EQ(view["review"]["before"]["title"], "One");
  EXPECT_EQ(view["review"]["before"]["next_action"], "");
  EXPECT_EQ(view["review"]["source"]["fingerprint"], ledger_fingerprint());
  EXPECT_EQ(view["change"]["source_fingerprint"], ledger_fingerprint());
  EXPECT_FALSE(view.contains("preview"));

  const auto r =
      edit(Json{{"title", "Sharper"}, {"next_action", "Write it"}}, view["change"]["source_fingerprint"]);
  // The revision and the fingerprint both come from the one preview answer, so they describe the
  // same plan.
  const WorkEditReview review{view["project_revision"].get<uint64_t>(), view["preview_fingerprint"]};
  auto applied = run(r, review);
  ASSERT_TRUE(applied) << applied.error().display();
  // The result tells whether the call gave an answer, `completion` whether the save went through,
  // so both are asserted.
  ASSERT_TRUE(applied->completion) << applied->completion.error().display();
  EXPECT_EQ(applied->view["status"], "completed");
  EXPECT_EQ(applied->view["view"], "work_edit");
  EXPECT_FALSE(applied->view.contains("outcome"));

  // The identical request and review succeed a second time, reported as already recorded.
  auto replay = run(r, review);
  ASSERT_TRUE(replay && replay->completion);
  EXPECT_EQ(replay->view["already_recorded"], true);
  EXPECT_EQ(replay->view["view"], "work_edit");
  EXPECT_EQ(replay->view["guidance"]["basis"], "Existing durable host-save receipt");
}

// A ledger whose file holds other bytes than the store indexed (another write killed after its file and
// before its index, say) gives no preview: the edit says to reindex first, and once the sources are
// reindexed, the same edit previews.
TEST_F(WorkEdit, ASourceChangedSinceItsIndexAsksForAReindexFirst) {
  std::ifstream in(project.root() / "work.yaml", std::ios::binary);
  const std::string ledger{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A YAML comment changes the bytes but no work field, so the refusal comes from the file's
  // content differing from the index, not from a conflicting edit.
  project.write("work.yaml", ledger + "# written beside, not indexed yet\n");
  auto refused = run(edit(Json{{"title", "Sharper"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(refused.error().text, host_save::kSourceNotIndexed);
  refresh();
  auto previewed = run(edit(Json{{"title", "Sharper"}}));
  ASSERT_TRUE(previewed) << previewed.error().display();
  EXPECT_EQ(previewed->view["status"], "preview");
}

// Six saves of one work item previewed at one revision and run at once, work
// edits and host saves alike: one applies, and every other ends as a plain
// revision conflict that leaves nothing behind, so its key takes a new save.
TEST_F(WorkEdit, SavesRacingAtOneRevisionLeaveOneWinnerAndNothingOfTheLosers) {
  struct Racer {
    host_save::HostSaveRequest request;
    std::optional<WorkEditReview> review;  // a work edit; a person's host save without one
  };
  const uint64_t at = revision();
  std::vector<Racer> racers;
  for (int i = 0; i < 6; ++i) {
    const Json values{{"title", fmt::format("Title {}", i)}};
    const std::string key = fmt::format("race/{}", i);
    // Racers 1, 3 and 5 are plain host saves without a preview; 0, 2 and 4 are previewed work
    // edits.
    if (i % 2 == 1) {
      racers.push_back({request(fields(values), key), std::nullopt});
      continue;
    }
    // The fingerprint is set here because the preview works on a copy: what it fills in would not
    // reach `r`, which is the request applied later.
    host_save::HostSaveRequest r = edit(values, ledger_fingerprint());
    r.request_key = key;
    auto previewed = run(r);
    ASSERT_TRUE(previewed) << previewed.error().display();
    racers.push_back({r, WorkEditReview{at, previewed->view["preview_fingerprint"]}});
  }
  // Had the previews moved the revision, the racers would fail for being out of date and not for
  // losing the race.
  ASSERT_EQ(revision(), at);

  const std::filesystem::path root = this->root();
  std::latch start(static_cast<std::ptrdiff_t>(racers.size()));
  std::vector<std::optional<core::Result<host_save::HostSaveOutcome>>> results(racers.size());
  {
    // The threads live in this inner block because std::jthread joins when destroyed: past its end
    // the results are complete. Each thread writes its own slot alone, so the vector needs no
    // lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < racers.size(); ++i) {
      threads.emplace_back([&, i] {
        auto store = store::opening::open_for_write(root / ".kiv" / "state.db");
        // A thread arrives even when its store failed to open; returning before this would leave
        // the others waiting for good.
        start.arrive_and_wait();
        if (!store) {
          results[i] = core::fail(store.error());
          return;
        }
        const Racer& racer = racers[i];
        results[i] = racer.review
                         ? edit_work_fields(*store, root, racer.request, racer.review)
                         : host_save::submit_host_save(*store, root, racer.request, at, std::nullopt);
      });
    }
  }

  size_t winners = 0;
  for (size_t i = 0; i < racers.size(); ++i) {
    SCOPED_TRACE(racers[i].request.request_key);
    const auto& result = *results[i];
    if (result && result->completion) {
      ++winners;
      continue;
    }
    // A loser has to fail outright. An outcome whose completion failed would not count as a plain
    // conflict.
    ASSERT_FALSE(result) << result->view.dump();
    EXPECT_EQ(result.error().kind, core::ErrorKind::RevisionConflict) << result.error().display();
    auto inspected = host_save::inspect_host_save(project.store, root, racers[i].request.request_key);
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_EQ((*inspected)["found"], false);
  }
  EXPECT_EQ(winners, 1u);
  // One row for the winner shows that the five losers left none.
  EXPECT_EQ(*project.store.connection.query_value<int64_t>("SELECT count(*) FROM mutation_proposals"), 1);

  // A loser's key saves again once previewed at the revision the winner left.
  for (size_t i = 0; i < racers.size(); ++i) {
    const auto& result = *results[i];
    if (result && result->completion) continue;
    const host_save::HostSaveRequest again =
        request(fields(Json{{"title", "Retried"}}), racers[i].request.request_key);
    auto saved = host_save::submit_host_save(project.store, root, again, revision(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_TRUE(saved->completion) << saved->view.dump();
    // One loser is enough, and its save moves the project on, so the loop ends here.
    break;
  }
}

}  // namespace
}  // namespace kiv::runtime::work_edit
