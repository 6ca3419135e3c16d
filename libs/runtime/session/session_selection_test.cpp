/*
 * Runs the selection against a real project store holding the fixture's session and a second one
 * started without work. The helpers look the project up again on each call and return plain text,
 * the session id or the displayed error, so a check is one string comparison. The single test
 * depends on its order: both sessions are active until the second is ended near the bottom.
 */
#include "runtime/session/session_selection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/testing/session_project.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::session {
namespace {

class SessionSelectionTest : public testing::SessionProjectTest {
 protected:
  core::Result<store::sessions::SessionRecord> select(const Selection& selection,
                                                      const std::optional<std::string>& work = std::nullopt) {
    auto project = store::sources::find_project_by_id(store_, project_);
    EXPECT_TRUE(project) << project.error().display();
    return select_active_session(store_, *project, selection, work);
  }
  // An unexpected error yields an empty string, so the caller's comparison fails as well instead
  // of reading a missing record.
  std::string selected(const Selection& selection, const std::optional<std::string>& work = std::nullopt) {
    auto found = select(selection, work);
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->id : std::string();
  }
  // The mirror of selected: a session found against expectation yields an empty string.
  std::string refusal(const Selection& selection, const std::optional<std::string>& work = std::nullopt) {
    auto found = select(selection, work);
    EXPECT_FALSE(found);
    return found ? std::string() : found.error().display();
  }
};

TEST_F(SessionSelectionTest, EveryGivenPartMustMatch) {
  // The fixture's session S is on "a"; a second one runs without work.
  const std::string loose = start(std::nullopt);
  // The message lists the ids in ascending order, while either session may have the smaller id.
  const std::string& low = session_ < loose ? session_ : loose;
  const std::string& high = session_ < loose ? loose : session_;
  EXPECT_EQ(refusal({}),
            "invalid input: multiple active sessions match; specify --session: " + low + ", " + high);
  EXPECT_EQ(selected({}, "a"), session_);
  EXPECT_EQ(selected({.session = loose}), loose);
  EXPECT_EQ(selected({.agent = "agent"}, "a"), session_);
  // No session is named, so no reason follows the usual text.
  EXPECT_EQ(refusal({.agent = "someone else"}), "not found: active session matching the supplied identity");
  EXPECT_EQ(
      refusal({.session = loose}, "a"),
      "not found: active session matching the supplied identity: session " + loose +
          " was started without a work item, so it cannot act for a; start one for it (kiv session start "
          "--work a --claim)");
  // Without a work key the work comparison is skipped, and the agent is the first difference.
  EXPECT_EQ(refusal({.session = session_, .agent = "someone else"}),
            "not found: active session matching the supplied identity: session " + session_ +
                " belongs to agent agent, not someone else");
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(refusal({.session = unknown}), "not found: active session matching the supplied identity");
  EXPECT_EQ(refusal({}, "zzz"), "not found: work item zzz");
  end(loose);
  // The same empty selection was ambiguous above; with one session left active it succeeds.
  EXPECT_EQ(selected({}), session_);
  // Compares only up to " is ", leaving the status word open.
  EXPECT_TRUE(
      refusal({.session = loose})
          .starts_with("not found: active session matching the supplied identity: session " + loose + " is "))
      << refusal({.session = loose});
}

}  // namespace
}  // namespace kiv::runtime::session
