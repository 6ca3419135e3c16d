#include "kiv-mcp/project/store_contexts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::mcp::project::store_contexts_test {
namespace {

namespace fs = std::filesystem;

// The refusal of an older store names what the server's calls can do about it: a store it may only read is
// made writable, no tool upgrades it; one it may write is upgraded by the next call. Other errors pass.
TEST(StoreContexts, AnOlderStoreIsNamedWithTheWayOnThisServerHas) {
  auto dir = platform::PrivateTempDir::create("kiv-mcp-older-");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path());
  fs::create_directory(root / ".kiv");
  const fs::path database = root / ".kiv" / "state.db";
  std::ofstream(database) << "";
  const auto reworded = [&] {
    return reword_older_schema(root, store::opening::older_schema_error(7, "read snapshot requires it")).text;
  };
  const std::string head = fmt::format(
      "read snapshot requires it: database is intact at schema 7, older than this program's schema {}; ",
      store::schema::kSchemaVersion);
  EXPECT_EQ(reworded(), head + std::string(kNextCallUpgrades));
  ::chmod(database.c_str(), 0444);
  EXPECT_EQ(reworded(), head + std::string(kReadOnlyStoreUpgrade));
  EXPECT_EQ(reworded().find("kiv_source_reindex"), std::string::npos);
  ::chmod(database.c_str(), 0644);

  EXPECT_EQ(reword_older_schema(root, core::Error::storage("disk I/O error")).text, "disk I/O error");
}

}  // namespace
}  // namespace kiv::mcp::project::store_contexts_test
