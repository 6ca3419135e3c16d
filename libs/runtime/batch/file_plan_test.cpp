#include "runtime/batch/file_plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/file_url.hpp"

namespace kiv::runtime::batch {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kSource = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
constexpr std::string_view kOther = "01HZX3V8K9Q2M4N6P7R8S9T0S2";

FilePlan plan(std::string_view source_id, std::string path, std::string before = "", std::string after = "") {
  FilePlan plan;
  plan.path = std::move(path);
  plan.source.id = std::string(source_id);
  plan.before_fingerprint = std::move(before);
  plan.after_fingerprint = std::move(after);
  return plan;
}

std::string path_lock(std::string_view path_text) {
  return "document-path-" + core::hash::sha256_fingerprint(path_text).substr(7) + ".lock";
}

TEST(BuildLockNames, OneSourceLockAndOnePathLockPerFileInByteOrder) {
  const Strings names = build_lock_names({plan(kSource, "/p/docs/b.md"), plan(kSource, "/p/docs/a.md")});
  Strings expected = {std::string(kSource) + ".lock", path_lock("/p/docs/a.md"), path_lock("/p/docs/b.md")};
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(names, expected) << "a ULID's digits and capitals sort before document-path-";
}

TEST(BuildLockNames, RepeatedFilesAndSourcesCollapse) {
  const Strings names =
      build_lock_names({plan(kOther, "/p/x.md"), plan(kSource, "/p/x.md"), plan(kSource, "/p/x.md")});
  EXPECT_EQ(names,
            (Strings{std::string(kSource) + ".lock", std::string(kOther) + ".lock", path_lock("/p/x.md")}));
  EXPECT_TRUE(build_lock_names({}).empty());
}

TEST(BuildLockNames, SourceIdIsWrittenAsCanonicalUlidAndBadPathBytesAsReplacement) {
  const Strings names = build_lock_names({plan("01hzx3v8k9q2m4n6p7r8s9t0s1", std::string("/p/\xff.md"))});
  EXPECT_EQ(names, (Strings{std::string(kSource) + ".lock", path_lock("/p/\xEF\xBF\xBD.md")}));
}

TEST(ClassifyFileStates, ComparesEachCurrentFingerprintWithItsPlan) {
  const std::vector<FilePlan> plans = {
      plan(kSource, "/p/a", "sha256:b", "sha256:a"), plan(kSource, "/p/b", "sha256:b", "sha256:a"),
      plan(kSource, "/p/c", "sha256:b", "sha256:a"), plan(kSource, "/p/d", "sha256:same", "sha256:same")};
  struct Case {
    Strings current;
    Strings states;
  };
  const Case cases[] = {
      {{"sha256:a", "sha256:b", "sha256:x", "sha256:same"},
       {"after", "before", "externally_changed", "after"}},
      {{"sha256:b"}, {"before"}},  // fewer observations: only those are classified
      {{}, {}},
      {{"SHA256:A"}, {"externally_changed"}},  // exact text comparison
  };
  for (const Case& c : cases) EXPECT_EQ(classify_file_states(c.current, plans), c.states);
  EXPECT_EQ(classify_file_states({"sha256:a", "sha256:a"}, {plans[0]}), (Strings{"after"}));
}

// A project whose one goal source is planned for a batch.
class ObservedPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-observe-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directory(root_ / ".kiv");
    write(".kiv/project.toml",
          "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\n"
          "path = \"goal.md\"\nadapter = \"markdown-heading-v1\"\n");
    write("goal.md", kGoal);
    plan_.path = root_ / "goal.md";
    plan_.spec = {.domain = "goal", .role = "primary", .path = "goal.md", .adapter = "markdown-heading-v1"};
    plan_.source = store::records::Source{.id = std::string(kSource),
                                          .project_id = std::string(kOther),
                                          .domain = "goal",
                                          .role = "primary",
                                          .locator = *source::locator::file_url_for_path(plan_.path),
                                          .format = "markdown",
                                          .adapter = "markdown-heading-v1",
                                          .revision = 1,
                                          .fingerprint = core::hash::sha256_fingerprint(kGoal),
                                          .freshness = core::SourceFreshness::Fresh,
                                          .config = source::indexer::mapping_config(plan_.spec, false)};
    plan_.before_fingerprint = plan_.source.fingerprint;
  }

  void write(const std::string& relative, std::string_view bytes) const {
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }

  static constexpr std::string_view kGoal = "# Ship {#g}\nSoon.\n";
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
  FilePlan plan_;
};

TEST_F(ObservedPlan, ReadsTheCurrentFingerprintOfEachPlannedFile) {
  auto observed = observe_file_plan_fingerprint(root_, {plan_, plan_});
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(*observed, (Strings{plan_.before_fingerprint, plan_.before_fingerprint}));

  write("goal.md", "# Ship {#g}\nLater.\n");
  observed = observe_file_plan_fingerprint(root_, {plan_});
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(*observed, (Strings{core::hash::sha256_fingerprint("# Ship {#g}\nLater.\n")}));
  EXPECT_EQ(classify_file_states(*observed, {plan_}), (Strings{"externally_changed"}));
}

TEST_F(ObservedPlan, RefusesAPlanWhoseMappingMovedOrChanged) {
  struct Case {
    const char* what;
    std::function<void(FilePlan&)> change;
  };
  const Case cases[] = {
      {"another path", [this](FilePlan& p) { p.path = root_ / "other.md"; }},
      {"another role", [](FilePlan& p) { p.spec.role = "supporting"; }},
      {"other adapter options",
       [](FilePlan& p) {
         p.spec.options = core::Json{{"level", 1}};
       }},
  };
  for (const Case& c : cases) {
    FilePlan changed = plan_;
    c.change(changed);
    auto observed = observe_file_plan_fingerprint(root_, {plan_, changed});
    ASSERT_FALSE(observed) << c.what;
    EXPECT_EQ(observed.error().kind, core::ErrorKind::SourceConflict) << c.what;
    EXPECT_EQ(observed.error().text, "batch source mapping changed") << c.what;
  }

  write(".kiv/project.toml", "[project]\nname = \"kiv\"\n");
  auto unmapped = observe_file_plan_fingerprint(root_, {plan_});
  ASSERT_FALSE(unmapped);
  EXPECT_NE(unmapped.error().text, "batch source mapping changed") << "a load failure passes through";
}

class PlanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-plan-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    auto fd = platform::open_file(dir_.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd) << fd.error().display();
    handle_ = std::move(*fd);
  }

  std::string read_plan() const {
    std::ifstream in(dir_.path() / "plan.json", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  platform::PrivateTempDir dir_;
  platform::UniqueFd handle_;
};

TEST_F(PlanFile, IsWrittenOnceAndNeverReplaced) {
  ASSERT_TRUE(write_plan_file(handle_.get(), R"({"files":[]})"));
  EXPECT_EQ(read_plan(), R"({"files":[]})");

  auto again = write_plan_file(handle_.get(), "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(read_plan(), R"({"files":[]})") << "the first plan stays intact";
}

TEST_F(PlanFile, RefusesALinkInPlaceOfThePlan) {
  const auto target = dir_.path() / "elsewhere.json";
  std::filesystem::create_symlink(target, dir_.path() / "plan.json");
  auto written = write_plan_file(handle_.get(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, core::ErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kiv::runtime::batch
