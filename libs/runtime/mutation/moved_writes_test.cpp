// Every writer of the mutation protocol, killed at each of its phases (on
// entry to each rename: the directory's publish, each receipt phase, the
// file's install) and then found two ways: where it was, and after the
// project folder moved and `kiv doctor repair rebind-root` rebound it. Both
// ways the next command refreshes the sources, the write is inspected and
// recovered, and what that answers (its status words, the recover's
// outcome), the files it leaves and the doctor's findings must be the same:
// a move changes nothing a receipt holds.
//
// And the same kills followed by another accepted write of the same file, as
// an agent working beside the killed one makes: the recover then settles the
// request from what the file and the store hold (complete, withdrawn with its
// key free, or stopped for review), the doctor has nothing left to name, and a
// move changes none of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/writer_roads.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation::moved_writes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::testing::WriterRoad;
using store::opening::StoreHandle;

// The child: the road's accept, its answer printed after the marker.
TEST(MovedWritesChild, Run) {
  const char* road = std::getenv(runtime::testing::kRoadVar);
  if (road == nullptr) GTEST_SKIP() << "runs only as the child of the moved writes test";
  const char* root = std::getenv(runtime::testing::kRoadRootVar);
  StoreHandle store = runtime::testing::open_crash_store(root);
  auto answered = runtime::testing::writer_road(road).accept(
      store, root, std::getenv(runtime::testing::kRoadRequestVar),
      std::getenv(runtime::testing::kRoadFingerprintVar),
      std::stoull(std::getenv(runtime::testing::kRoadRevisionVar)));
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
    auto id = runtime::testing::write_road_project(project);
    ASSERT_TRUE(id) << id.error().display();
    project_id_ = *id;
    root_ = project.root();
    moved_ = root_.parent_path() / (root_.filename().string() + "-moved");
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
  Json finish(const WriterRoad& road, const fs::path& root, const std::string& request, bool moved) {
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
    auto findings = runtime::testing::doctor_findings(root);
    seen["doctor"] = findings ? *findings : Json::array();
    return seen;
  }

  // The road's accept run killed on entry to each rename, each N until a run ends (the kill loops'
  // harness, held to the tracer and to every rename its counting run made), from the project as it is
  // now; `judge` is given each run's name and finds the project as that run left it.
  void kill_at_each_phase(
      const WriterRoad& road,
      const std::function<void(const std::string& request, const std::string& run)>& judge) {
    auto previewed = runtime::testing::preview_road(road, project.store, root_, project_id_);
    ASSERT_TRUE(previewed) << previewed.error().display();
    const std::string& request = previewed->request;
    project.store.close();
    pristine_.keep(root_);
    int runs = 0;
    static constexpr const char* kRenames[] = {"rename", "renameat", "renameat2"};
    runtime::testing::kill_at_every_step(pristine_, {.child_test = runtime::testing::kRoadChild,
                                                     .env = previewed->env,
                                                     .check =
                                                         [&](const std::string& run) {
                                                           judge(request, run);
                                                           ++runs;
                                                         },
                                                     .calls = kRenames,
                                                     .kills_after_creation = false});
    if (::testing::Test::HasFailure()) return;
    EXPECT_GT(runs, 3) << "no write stopped between its phases";
  }

  // What is left at the root as it was, then after the folder moved there and back.
  // What every overtaken request must come to, in place and after the move alike: one answer, an end
  // that is not pending, its key as that end leaves it, and a doctor that names only a proposal
  // approved and never started, which still waits for its application.
  static void expect_settled_alike(const WriterRoad& road, const Json& in_place, const Json& after_move) {
    EXPECT_EQ(after_move, in_place) << "in place: " << in_place.dump() << "\nmoved: " << after_move.dump();
    const std::string settled = in_place.value("settled", std::string());
    EXPECT_NE(settled, "pending") << in_place.dump();
    EXPECT_TRUE(in_place.value("key", std::string()) == "free" || in_place["key"] == "replays" ||
                in_place["key"] == "spent" || settled == "nothing recorded")
        << in_place.dump();
    const bool waiting = road.key[0] == '\0' && settled == "nothing recorded";
    EXPECT_EQ(in_place["doctor"], waiting ? Json::array({"pending_mutation"}) : Json::array())
        << in_place.dump();
  }

  std::pair<Json, Json> in_place_and_moved(const std::function<Json(const fs::path&, bool)>& find) {
    killed_.keep(root_);
    const Json in_place = find(root_, false);
    killed_.restore();
    fs::rename(root_, moved_);
    const Json after_move = find(moved_, true);
    fs::rename(moved_, root_);
    return {in_place, after_move};
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
  fs::path moved_;
  runtime::testing::ProjectCopy pristine_;
  runtime::testing::ProjectCopy killed_;
};

TEST_P(MovedWrites, AWriteKilledAtEachPhaseRecoversAfterAMoveAsWithout) {
  if (IsSkipped()) return;
  const WriterRoad& road = runtime::testing::writer_road(GetParam());
  kill_at_each_phase(road, [&](const std::string& request, const std::string&) {
    const auto [in_place, after_move] = in_place_and_moved(
        [&](const fs::path& root, bool moved) { return finish(road, root, request, moved); });
    EXPECT_EQ(after_move, in_place) << "in place: " << in_place.dump() << "\nmoved: " << after_move.dump();
    // Once recovered, nothing is left for the doctor to name.
    if (in_place.contains("recover")) {
      EXPECT_EQ(in_place["doctor"], Json::array()) << in_place.dump();
    }
  });
}

// Killed, then overtaken by another writer's accepted write of the same file: the recover ends the
// request for good (complete, withdrawn, or stopped for review), or the overtaking write was refused
// with nothing recorded and goes through once the recover has finished; the key answers as its end
// says, the doctor names nothing, and after a move all of it is the same.
TEST_P(MovedWrites, AWriteKilledAtEachPhaseThenOvertakenSettlesAfterAMoveAsWithout) {
  if (IsSkipped()) return;
  const WriterRoad& road = runtime::testing::writer_road(GetParam());
  kill_at_each_phase(road, [&](const std::string& request, const std::string&) {
    const auto [in_place, after_move] = in_place_and_moved([&](const fs::path& root, bool moved) {
      return runtime::testing::settle_overtaken(road, root, request, project_id_, moved);
    });
    expect_settled_alike(road, in_place, after_move);
    EXPECT_TRUE(in_place["overtake"] == "written" || in_place["overtake"] == "refused") << in_place.dump();
    if (in_place["overtake"] == "refused") {
      EXPECT_EQ(in_place["again"], "written") << in_place.dump();
    }
  });
}

// Killed, then edited by hand (a line appended to the file it writes), as a person working beside it
// would: the recover settles the request from what the file and the store now hold, the hand's line is
// kept, the doctor names nothing, and after a move all of it is the same. A writer that judges its file
// by its text (or, creating work, by the item in the store) never stops for review here: the file
// shows the change, which completes, or the text before it, which withdraws.
TEST_P(MovedWrites, AWriteKilledAtEachPhaseThenEditedByHandSettlesAfterAMoveAsWithout) {
  if (IsSkipped()) return;
  const WriterRoad& road = runtime::testing::writer_road(GetParam());
  // What the file holds once the change is written.
  const std::map<std::string, std::string> changes = {{"document", "## Why\n"},
                                                      {"batch", "## Why\n"},
                                                      {"organization", "next_action: Finish A\n"},
                                                      {"creation", "\"title\": \"Made\""}};
  const auto change = changes.find(road.name);
  kill_at_each_phase(road, [&](const std::string& request, const std::string&) {
    const auto [in_place, after_move] = in_place_and_moved([&](const fs::path& root, bool moved) {
      return runtime::testing::settle_overtaken(road, root, request, project_id_, moved,
                                                runtime::testing::Overtaking::HandEdit);
    });
    expect_settled_alike(road, in_place, after_move);
    EXPECT_EQ(in_place["kept"], true) << "a hand edit is never written over: " << in_place.dump();
    const std::string settled = in_place.value("settled", std::string());
    if (change == changes.end()) return;
    const std::string text = file_text(root_ / road.file);
    const bool written = text.find(change->second) != std::string::npos;
    if (settled == "completed") {
      EXPECT_TRUE(written) << in_place.dump() << "\n" << text;
    } else {
      EXPECT_TRUE(settled == "withdrawn" || settled == "nothing recorded") << in_place.dump();
      EXPECT_FALSE(written) << in_place.dump() << "\n" << text;
    }
  });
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
