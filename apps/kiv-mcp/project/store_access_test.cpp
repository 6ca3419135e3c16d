/*
 * Tests the store look-ups against real folders in a private temporary directory, and the read
 * gate with real threads. The fixture gives each test an empty project root, and make_store puts a
 * migrated database there when a test needs one. The gate test uses a gate of its own, so it takes
 * no permits from the one the process shares.
 */
#include "kiv-mcp/project/store_access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::project {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using namespace std::chrono_literals;

class StoreAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mcp-store-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // Canonical from the start, so that a link in the path of the temporary directory cannot make
    // the root differ from its resolved form.
    root_ = fs::canonical(dir_.path()) / "project";
    fs::create_directory(root_);
  }
  // A migrated store under `root` holding one project row for `root`.
  void make_store(const fs::path& root, std::string_view id) {
    fs::create_directories(root / ".kiv");
    auto store = store::opening::open_for_migration(root / ".kiv" / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    // The root is stored as text because read_project_id later looks the project up by it.
    auto inserted = store->connection.execute(
        "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,'k','n',?2,'source_first')",
        id, root.string());
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(StoreAccessTest, RefusesMissingLinkedAndMisplacedStores) {
  constexpr std::string_view kMissing = "KIV database; initialize this project first";
  constexpr std::string_view kLinked = "MCP runtime directory/database must not be a symbolic link";
  constexpr std::string_view kNotLocal = "MCP requires an existing project-local KIV database";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // A complete store outside the project gives the link cases a valid target, so they are refused
  // for being links and not for a missing file.
  make_store(elsewhere, "01J0000000000000000000000A");
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; both folders are
    // passed in.
    void (*arrange)(const fs::path& root, const fs::path& elsewhere);
    ErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"no .kiv", [](const fs::path&, const fs::path&) {}, ErrorKind::NotFound, kMissing},
      {".kiv without state.db", [](const fs::path& r, const fs::path&) { fs::create_directory(r / ".kiv"); },
       ErrorKind::NotFound, kMissing},
      {".kiv a link",
       [](const fs::path& r, const fs::path& e) { fs::create_directory_symlink(e / ".kiv", r / ".kiv"); },
       ErrorKind::RuleViolation, kLinked},
      {"state.db a link",
       [](const fs::path& r, const fs::path& e) {
         fs::create_directory(r / ".kiv");
         fs::create_symlink(e / ".kiv" / "state.db", r / ".kiv" / "state.db");
       },
       ErrorKind::RuleViolation, kLinked},
      {"state.db a folder",
       [](const fs::path& r, const fs::path&) { fs::create_directories(r / ".kiv" / "state.db"); },
       ErrorKind::InvalidInput, kNotLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, so that entries arranged by the one before cannot
    // decide its result. remove_all deletes links without following them, which leaves the store
    // in elsewhere intact for the next case.
    fs::remove_all(root_);
    fs::create_directory(root_);
    c.arrange(root_, elsewhere);
    auto resolved = resolve_store_path(root_);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, c.kind);
    EXPECT_EQ(resolved.error().text, c.text);
  }
}

TEST_F(StoreAccessTest, ReadsTheProjectIdOfTheRoot) {
  make_store(root_, "01J0000000000000000000000A");
  auto path = resolve_store_path(root_);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, root_ / ".kiv" / "state.db");
  auto id = read_project_id(root_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "01J0000000000000000000000A");
}

TEST(ReadCopyGate, ANinthCopyWaitsForAPermit) {
  ReadCopyGate gate;
  // A Permit can be neither copied nor moved, so the optionals are created empty at their final
  // number and filled in place. They are declared after the gate and therefore destroyed before
  // it, which gives the permits back while the gate still exists.
  std::vector<std::optional<ReadCopyGate::Permit>> held(ReadCopyGate::kCopies);
  for (auto& permit : held) permit.emplace(gate);
  std::atomic<bool> entered{false};
  std::thread ninth([&] {
    auto permit = gate.enter();
    entered = true;
  });
  // Leaves the ninth thread time to reach the gate, where it should block with eight permits held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered.load());
  // One permit must be given back before the join: the ninth thread cannot finish without it, and
  // the join would wait forever.
  held.back().reset();
  ninth.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace kiv::mcp::project
