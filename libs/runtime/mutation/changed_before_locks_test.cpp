// Every writer of the mutation protocol makes its plan before it takes its
// write locks (they follow from the plan), so another writer, or a hand, can
// change the file it planned in between. Once its locks are held the writer
// checks its files again (its `before_receipt`): an accept whose file changed
// there is refused with nothing recorded, and the change is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/errors.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/testing/writer_roads.hpp"

namespace kiv::runtime::mutation::changed_before_locks_test {
namespace {

namespace fs = std::filesystem;
using runtime::testing::WriterRoad;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each writer's road with the refusal its check under the locks gives.
struct Refusal {
  WriterKind writer;
  const char* road;
  const char* text;
};
constexpr Refusal kRefusals[] = {
    {WriterKind::DocumentChange, "document",
     "document acceptance requires exact reviewed preview and project revision"},
    {WriterKind::WorkCreation, "creation",
     "creation accept requires the exact reviewed preview and project revision"},
    {WriterKind::Batch, "batch", "batch source changed after preflight"},
    {WriterKind::HostSave, "work edit",
     "proposal source bytes changed; create a new proposal from current facts"},
    {WriterKind::OrganizationChange, "organization", "organization preview is stale"},
};
// Every writer the doctor lists has its case.
static_assert([] {
  for (const WriterKind writer : kListedWriters)
    if (std::find_if(std::begin(kRefusals), std::end(kRefusals),
                     [&](const Refusal& r) { return r.writer == writer; }) == std::end(kRefusals))
      return false;
  return true;
}());

class ChangedBeforeLocks : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    auto id = runtime::testing::write_road_project(project);
    ASSERT_TRUE(id) << id.error().display();
    project_id_ = *id;
    root_ = project.root();
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
};

TEST_P(ChangedBeforeLocks, AFileChangedBetweenThePlanAndTheLocksIsKeptAndTheAcceptRefused) {
  const Refusal& refusal = GetParam();
  const WriterRoad& road = runtime::testing::writer_road(refusal.road);
  auto request = road.request(project.store, root_, project_id_);
  ASSERT_TRUE(request) << request.error().display();
  auto previewed = road.preview(project.store, root_, *request);
  ASSERT_TRUE(previewed) << previewed.error().display();
  const fs::path file = root_ / road.file;
  const std::string edited = file_text(file) + std::string(runtime::testing::hand_line(road.file));

  int edits = 0;
  core::Result<core::Json> accepted = core::Json();
  {
    const ScopedBeforeWriteLocksForTesting between([&] {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << edited;
      ++edits;
    });
    accepted = road.accept(project.store, root_, *request, previewed->first, previewed->second);
  }
  EXPECT_EQ(edits, 1) << "the accept never came between its plan and its locks";
  ASSERT_FALSE(accepted) << accepted->dump();
  EXPECT_EQ(accepted.error().kind, core::ErrorKind::SourceConflict) << accepted.error().display();
  EXPECT_EQ(accepted.error().text, refusal.text);
  EXPECT_EQ(file_text(file), edited) << "the change made between the plan and the locks was overwritten";
  auto inspected = road.inspect(project.store, root_, *request);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_FALSE(*inspected) << "the refused accept recorded " << (*inspected)->dump();
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, ChangedBeforeLocks, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name;
                           for (const char* c = info.param.road; *c != '\0'; ++c)
                             if (*c != ' ') name += *c;
                           return name;
                         });

}  // namespace
}  // namespace kiv::runtime::mutation::changed_before_locks_test
