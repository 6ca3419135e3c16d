/*
 * Sends events of one conversation, "s1", through answer_hook_event and checks which store reads
 * each one opens, then checks find_install_work against complete and incomplete projections. Both
 * reads return the same fixture store, so the names collected in `opened_` are what tells them
 * apart. The deliveries of the first test build on each other through that store, while the
 * install cases are independent.
 */
#include "runtime/client_hooks/hook_operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "runtime/testing/session_project.hpp"

namespace kiv::runtime::client_hooks {
namespace {

class HookOperations : public testing::SessionProjectTest {
 protected:
  // Reads of the fixture's store, each call named in `opened_`.
  HookReads reads() {
    // The lambda keeps a plain `this` and is copied into both functions, so the returned HookReads
    // must not outlive the fixture. The project record is looked up again at each open, so a later
    // delivery sees what an earlier one changed in it.
    const auto open = [this](const char* name) {
      opened_.emplace_back(name);
      project_record_ = *store::sources::find_project_by_id(store_, project_);
      return core::Result<OpenedRead>(OpenedRead{.store = store_, .project = project_record_, .root = root_});
    };
    return {.unrefreshed = [open] { return open("unrefreshed"); },
            .refreshed = [open] { return open("refreshed"); }};
  }
  HookDelivery event(const char* name) const {
    return {.client = "codex", .session_id = "s1", .name = name, .work = "a"};
  }

  store::sources::ProjectRecord project_record_;
  std::vector<std::string> opened_;
};

// A checkpoint is looked up before the refresh, and an unbound one never
// reaches it; a context event goes straight to the refreshed read.
TEST_F(HookOperations, OnlyABoundCheckpointIsAnsweredOnTheRefreshedRead) {
  struct Case {
    const char* event;
    std::vector<std::string> opened;
    std::optional<Delivery> delivery;  // none: a context
  };
  // The order of the rows matters. The first Stop finds no binding, SessionStart creates one, the
  // second Stop saves a checkpoint, and the third sends the same fields again and so counts as a
  // repeat.
  const Case cases[] = {
      {"Stop", {"unrefreshed"}, Delivery::Unbound},
      {"SessionStart", {"refreshed"}, std::nullopt},
      {"Stop", {"unrefreshed", "refreshed"}, Delivery::Saved},
      {"Stop", {"unrefreshed", "refreshed"}, Delivery::Duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + std::to_string(c.opened.size()));
    // Only the list of opened reads starts afresh here; the store keeps what the earlier rows left
    // in it.
    opened_.clear();
    auto outcome = answer_hook_event(reads(), event(c.event));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(opened_, c.opened);
    if (!c.delivery) {
      const auto* context = std::get_if<HookContext>(&*outcome);
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(context->binding.last_hook_event, "SessionStart");
      EXPECT_GT(context->tokens, 0u);
      continue;
    }
    const auto* checkpoint = std::get_if<HookCheckpoint>(&*outcome);
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(checkpoint->delivery, *c.delivery);
    // A repeated delivery still carries the binding, so only Unbound comes without one.
    EXPECT_EQ(checkpoint->binding.has_value(), *c.delivery != Delivery::Unbound);
  }
}

TEST_F(HookOperations, AnInstallNeedsACompleteProjectionAndItsWork) {
  const store::sources::ProjectRecord project = *store::sources::find_project_by_id(store_, project_);
  struct Case {
    bool complete;
    const char* work;
    std::optional<core::ErrorKind> refused;
  };
  // The last row asks for "a", which the first row finds, so its refusal can only come from the
  // incomplete projection.
  const Case cases[] = {{true, "a", std::nullopt},
                        {true, "b", core::ErrorKind::NotFound},
                        {false, "a", core::ErrorKind::SourceStale}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    const OpenedRead read{
        .store = store_, .project = project, .root = root_, .projection_complete = c.complete};
    auto found = find_install_work(read, {.client = "codex", .work = c.work});
    ASSERT_EQ(found.has_value(), !c.refused);
    if (found) {
      EXPECT_EQ(found->record.meta.external_key, "a");
    } else {
      EXPECT_EQ(found.error().kind, *c.refused);
    }
  }
}

}  // namespace
}  // namespace kiv::runtime::client_hooks
