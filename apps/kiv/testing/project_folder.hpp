// Test helpers: a real project folder for the read frame and the handlers
// over it, with a manifest, a YAML ledger and a store made as the program
// makes them; CapturedOutput keeps what a handler printed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/testing/captured_output.hpp"
#include "platform/temp_dir.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/branch/branches.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::testing {

inline constexpr std::string_view kLedgerSource =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

// A YAML ledger that the ledger reader refuses.
inline constexpr std::string_view kBrokenLedger = "work_items: [\n";

// A private folder that a test turns into a project step by step: nothing,
// `.kiv`, a manifest, a store, ledgers and refreshes.
class ProjectFolder {
 public:
  ProjectFolder() {
    auto dir = platform::PrivateTempDir::create("kiv-cli-");
    if (!dir) std::abort();
    dir_ = std::move(*dir);
    // The system's temporary folder may sit below a link; projects are found by canonical paths.
    root_ = std::filesystem::canonical(dir_.path());
  }

  const std::filesystem::path& root() const { return root_; }
  std::string project() const { return root_.string(); }
  std::filesystem::path database() const { return root_ / ".kiv" / "state.db"; }

  // Writes `bytes` to the relative path, creating its folders.
  void write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path target = root_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
  }

  // `.kiv/project.toml` naming the project "demo", with `settings` (more
  // lines of its `[project]` table) and these `[[sources]]` tables.
  void write_manifest(std::string_view sources = kLedgerSource, std::string_view settings = {}) const {
    write(".kiv/project.toml", "[project]\nname = \"demo\"\n" + std::string(settings) + std::string(sources));
  }

  // An empty store at the current schema.
  void create_store() const {
    std::filesystem::create_directories(root_ / ".kiv");
    ASSERT_TRUE(store::opening::open_for_migration(database()).has_value());
  }

  // The manifest (with `settings`), `work.yaml` holding `ledger`, a store, and a refresh.
  void make_project(std::string_view ledger, std::string_view settings = {}) {
    write_manifest(kLedgerSource, settings);
    write("work.yaml", ledger);
    create_store();
    refresh();
  }

  // Refreshes every source as a command does; the summary.
  core::records::ProjectionSummary refresh() {
    auto manifest = source::manifest::load_manifest(root_);
    EXPECT_TRUE(manifest) << manifest.error().display();
    auto store = store::opening::open_for_migration(database());
    EXPECT_TRUE(store) << store.error().display();
    if (!manifest || !store) return {};
    auto summary = source::indexer::refresh_project_sources(*store, root_, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    EXPECT_TRUE(summary) << summary.error().display();
    if (!summary) return {};
    project_id_ = summary->project_id;
    return *summary;
  }

  const std::string& project_id() const { return project_id_; }

  // Creates the work branch `name` and makes it the project's current one; its id.
  std::string switch_to_new_branch(const std::string& name) const {
    auto store = store::opening::open_for_write(database());
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return {};
    auto created = store::branch::create_branch(*store, project_id_, revision(),
                                                {.name = name, .actor = "a", .reason = "r"});
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return {};
    auto switched =
        store::branch::switch_branch(*store, project_id_, revision(), created->value.id, "a", "r");
    EXPECT_TRUE(switched) << switched.error().display();
    return created->value.id;
  }

  // The project's revision in the database.
  uint64_t revision() const {
    auto store = store::opening::open_for_read(database());
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return 0;
    auto project = store::sources::find_project_by_root(*store, root_);
    EXPECT_TRUE(project) << project.error().display();
    return project ? project->project_revision : 0;
  }

 private:
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
  std::string project_id_;
};

}  // namespace kiv::cli::testing
