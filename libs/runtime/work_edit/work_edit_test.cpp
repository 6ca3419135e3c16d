#include "runtime/work_edit/work_edit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/testing/host_save_project.hpp"

namespace kiv::runtime::work_edit {
namespace {

using core::HostEditOrigin;
using core::Json;

class WorkEdit : public testing::HostSaveProject {
 protected:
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
  auto ai = run(edit(Json{{"title", "x"}}, "", HostEditOrigin::AiAccepted), WorkEditReview{revision(), "f"});
  ASSERT_FALSE(ai);
  EXPECT_EQ(ai.error().text, kDelegatedOnly);
  auto goal = edit(Json{{"title", "x"}});
  std::get<host_save::HostChange::Fields>(goal.change.value).kind = core::EntityKind::Goal;
  EXPECT_EQ(run(goal).error().text, "work edit requires work fields");
  auto blank = run(edit(Json{{"title", "x"}}), WorkEditReview{revision(), "f"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, kFingerprintRequired);
}

TEST_F(WorkEdit, APreviewThenItsApplyThenAReplay) {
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
  const WorkEditReview review{view["project_revision"].get<uint64_t>(), view["preview_fingerprint"]};
  auto applied = run(r, review);
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->completion) << applied->completion.error().display();
  EXPECT_EQ(applied->view["status"], "completed");
  EXPECT_EQ(applied->view["view"], "work_edit");
  EXPECT_FALSE(applied->view.contains("outcome"));

  auto replay = run(r, review);
  ASSERT_TRUE(replay && replay->completion);
  EXPECT_EQ(replay->view["already_recorded"], true);
  EXPECT_EQ(replay->view["view"], "work_edit");
  EXPECT_EQ(replay->view["guidance"]["basis"], "Existing durable host-save receipt");
}

}  // namespace
}  // namespace kiv::runtime::work_edit
