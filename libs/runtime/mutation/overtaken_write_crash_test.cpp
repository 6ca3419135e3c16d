// Each writer's accept killed on entry to every call that moves it on (each
// flush, rename, link, removal and new folder, each N until a run ends), and
// then overtaken, as an agent working beside it would, by another accepted
// write of the same file before anything recovers it. Whatever the kill left,
// the recover ends the request for good (complete, withdrawn with its key free,
// or stopped for review) or the overtaking write was refused with nothing
// recorded and goes through after the recover; the doctor names nothing. Each
// loop is the kill loops' one harness (crash_runs.hpp), held to the tracer and
// to every kill point its counting run made, and prints its trials and how
// they ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/json/value.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/writer_roads.hpp"

namespace kiv::runtime::mutation::overtaken_write_crash_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::testing::WriterRoad;

class OvertakenWriteCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    auto id = runtime::testing::write_road_project(project);
    ASSERT_TRUE(id) << id.error().display();
    project_id_ = *id;
    root_ = project.root();
  }

  // The loop for the road `name` (the harness's, killed at every call of each kind that moves it on),
  // judged after every run, its figures printed at the end.
  void kill_and_overtake(const char* name) {
    const WriterRoad& road = runtime::testing::writer_road(name);
    auto previewed = runtime::testing::preview_road(road, project.store, root_, project_id_);
    ASSERT_TRUE(previewed) << previewed.error().display();
    const std::string& request = previewed->request;
    project.store.close();
    runtime::testing::ProjectCopy pristine;
    pristine.keep(root_);
    std::map<std::string, int> ended;
    int trials = 0;
    int refused = 0;
    const auto overtaken = [&](const std::string&) {
      const Json seen = runtime::testing::settle_overtaken(road, root_, request, project_id_, false);
      const std::string settled = seen.value("settled", std::string("unsettled"));
      ++trials;
      ++ended[settled];
      if (seen["overtake"] == "refused") ++refused;
      EXPECT_TRUE(settled == "completed" || settled == "withdrawn" || settled == "requires_review" ||
                  settled == "stopped" || settled == "nothing recorded")
          << seen.dump();
      EXPECT_TRUE(seen["key"] == "free" || seen["key"] == "replays" || seen["key"] == "spent" ||
                  settled == "nothing recorded")
          << seen.dump();
      EXPECT_TRUE(seen["overtake"] == "written" || seen["overtake"] == "refused") << seen.dump();
      if (seen["overtake"] == "refused") {
        EXPECT_EQ(seen["again"], "written") << seen.dump();
      }
      // A proposal approved and never started is still waiting for its application, as the doctor says.
      const bool waiting = road.key[0] == '\0' && settled == "nothing recorded";
      EXPECT_EQ(seen["doctor"], waiting ? Json::array({"pending_mutation"}) : Json::array()) << seen.dump();
    };
    runtime::testing::kill_at_every_step(pristine, {.child_test = runtime::testing::kRoadChild,
                                                    .env = previewed->env,
                                                    .check = overtaken,
                                                    .kills_after_creation = false});
    if (HasFailure()) return;
    std::string figures;
    for (const auto& [word, times] : ended)
      figures += (figures.empty() ? "" : ", ") + word + " " + std::to_string(times);
    std::printf("overtaken %s: %d trials: %s; the overtaking write refused with nothing recorded in %d\n",
                name, trials, figures.c_str(), refused);
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
};

TEST_F(OvertakenWriteCrash, WorkCreation) {
  kill_and_overtake("creation");
}
TEST_F(OvertakenWriteCrash, DocumentChange) {
  kill_and_overtake("document");
}
TEST_F(OvertakenWriteCrash, BatchChange) {
  kill_and_overtake("batch");
}
TEST_F(OvertakenWriteCrash, OrganizationChange) {
  kill_and_overtake("organization");
}
TEST_F(OvertakenWriteCrash, WorkEdit) {
  kill_and_overtake("work edit");
}
TEST_F(OvertakenWriteCrash, ProposalApplication) {
  kill_and_overtake("proposal application");
}

}  // namespace
}  // namespace kiv::runtime::mutation::overtaken_write_crash_test
