// A project folder that a test moves with its store, as `mv p p-moved` does,
// and rebinds there as `kiv doctor repair rebind-root` does: the folder lies
// in a private temporary folder of its own, so it can go anywhere beside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/temp_dir.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {

class MovableProject {
 public:
  MovableProject() {
    auto dir = platform::PrivateTempDir::create("kiv-movable-");
    if (!dir) std::abort();
    parent_ = std::move(*dir);
    root_ = std::filesystem::canonical(parent_.path()) / "p";
    std::filesystem::create_directories(root_ / ".kiv");
    if (!store::opening::open_for_migration(database())) std::abort();
    open();
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return root_ / source::snapshot::kStoreRelativePath; }

  void write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path target = root_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
  }
  std::string read(std::string_view relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_manifest(std::string_view sources) const {
    write(".kiv/project.toml", "[project]\nname = \"demo\"\n" + std::string(sources));
  }
  // Refreshes every source; the project is registered by the first.
  void refresh() {
    auto manifest = source::manifest::load_manifest(root_);
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(store, root_, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok) << (summary ? "refresh not ok" : summary.error().display());
    project_id = summary->project_id;
  }
  uint64_t revision() {
    auto project = store::sources::find_project_by_id(store, project_id);
    EXPECT_TRUE(project) << project.error().display();
    return project ? project->project_revision : 0;
  }

  // The folder moved to `name` beside it with its store, and the store rebound there.
  void move_and_rebind(const std::string& name) {
    store.close();
    const std::filesystem::path moved = root_.parent_path() / name;
    std::filesystem::rename(root_, moved);
    root_ = moved;
    open();
    auto rebound = doctor::rebind_root(
        store, root_, {.id = project_id, .expected_revision = revision(), .reason = "folder moved"});
    ASSERT_TRUE(rebound) << rebound.error().display();
  }

  // The doctor's findings, as `kiv doctor` reports them; none on a clean project.
  std::vector<doctor::DoctorFinding> doctor_findings() {
    auto report = doctor::diagnose_project(root_, database(), 1048576);
    EXPECT_TRUE(report) << report.error().display();
    return report ? report->findings : std::vector<doctor::DoctorFinding>{};
  }

 private:
  void open() {
    auto opened = store::opening::open_for_write(database());
    if (!opened) std::abort();
    store = std::move(*opened);
  }

  platform::PrivateTempDir parent_;  // first, so the store closes before its folder goes
  std::filesystem::path root_;

 public:
  store::opening::StoreHandle store;
  std::string project_id;
};

}  // namespace kiv::runtime::testing
