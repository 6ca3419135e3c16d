// Test fixture: a real project in a private folder (a manifest and a YAML
// ledger with the ready work item "a"), its store refreshed from the sources,
// and the active session S started on "a" through the store's own writes.
// Header only: the runtime's tests include it, the library never does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {

class SessionProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-runtime-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    root_ = std::filesystem::canonical(dir_.path());
    write(".kiv/project.toml",
          "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\n"
          "path = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write("work.yaml", "work_items:\n  - id: a\n    title: A\n    status: ready\n");
    const std::filesystem::path database = root_ / source::snapshot::kStoreRelativePath;
    ASSERT_TRUE(store::opening::open_for_migration(database));
    auto opened = store::opening::open_for_write(database);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    auto refreshed = source::snapshot::refresh_and_snapshot(store_, root_);
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    auto project = store::sources::find_project_by_root(store_, root_);
    ASSERT_TRUE(project) << project.error().display();
    project_ = project->id;
    session_ = start(std::string("a"));
  }

  void write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                    project_);
  }
  // Starts an active session, on the work item with that key when one is given.
  std::string start(std::optional<std::string> work) {
    auto started = store::sessions::start_session(
        store_, project_, revision(),
        {.agent_id = "agent", .provider = "prov", .model = "model", .work = std::move(work)}, std::nullopt);
    EXPECT_TRUE(started) << started.error().display();
    return started ? started->session.id : std::string();
  }
  void end(const std::string& session) {
    auto ended = store::sessions::end_session(store_, project_, revision(), session,
                                              store::sessions::SessionEndOutcome::Ended);
    ASSERT_TRUE(ended) << ended.error().display();
  }

  platform::PrivateTempDir dir_;  // first, so the store closes before its folder goes
  std::filesystem::path root_;
  store::opening::StoreHandle store_;
  std::string project_;
  std::string session_;
};

}  // namespace kiv::runtime::testing
