// Recovery of a relocation stopped at each of its stages, and the stops that
// keep the receipt and marker for a person to inspect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "platform/publish.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/relocation/relocation_operations.hpp"
#include "runtime/relocation/relocation_plan.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::relocation {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The same bytes are written as the original and as its copy, so the two files agree until a test
// edits one of them. The work item names goal G-1, which the ledger itself defines.
constexpr std::string_view kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

// A private folder holding a project: its manifest mapping `work.yaml`, the
// ledger there and a store it was refreshed into.
class LedgerProject {
 public:
  // Without a folder there is nothing to test, so a failure here ends the whole test program
  // instead of failing one test.
  LedgerProject() {
    auto dir = platform::PrivateTempDir::create("kiv-relocation-");
    if (!dir) std::abort();
    dir_ = std::move(*dir);
    // The system's temporary folder may sit below a link; projects are found by canonical paths.
    root_ = fs::canonical(dir_.path());
  }

  const fs::path& root() const { return root_; }
  fs::path database() const { return root_ / ".kiv" / "state.db"; }
  const std::string& project_id() const { return project_id_; }

  // Writes `bytes` to the relative path, creating its folders.
  void write(std::string_view relative, std::string_view bytes) const {
    // The path must be relative, since joining an absolute one would replace the root. Opening the
    // file truncates it, so writing empty bytes leaves an empty file behind, which the
    // empty-marker stage relies on.
    const fs::path target = root_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
  }

  // A failed ASSERT returns from this method alone. The caller goes on with an empty project id,
  // so look at the first reported failure when later ones follow.
  void make_project(std::string_view ledger) {
    write(".kiv/project.toml",
          "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\n"
          "path = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write("work.yaml", ledger);
    // The manifest is read back from disk, so it has to be written first, and the ledger it maps
    // must be in place before the refresh below indexes it.
    auto manifest = source::manifest::load_manifest(root_);
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto store = store::opening::open_for_migration(database());
    ASSERT_TRUE(store) << store.error().display();
    auto summary = source::indexer::refresh_project_sources(*store, root_, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary) << summary.error().display();
    // The id is known only once the refresh has run; the store lookups by project in the class
    // below depend on it.
    project_id_ = summary->project_id;
  }

 private:
  platform::PrivateTempDir dir_;
  fs::path root_;
  std::string project_id_;
};

// A project whose ledger was copied to `ledger/work.yaml`, with the receipt
// and marker that an accept of that relocation leaves before its first step.
class StoppedRelocation {
 public:
  // The order matters: the refresh registers the original, the copy is then put at the target, and
  // the plan is made with both files present. Receipt and marker come last because their name and
  // content derive from the plan's fingerprint.
  StoppedRelocation() {
    folder_.make_project(kLedger);
    folder_.write("ledger/work.yaml", kLedger);
    auto store = store::opening::open_for_read(folder_.database());
    auto sources = store::sources::list_active_sources(*store, folder_.project_id());
    EXPECT_TRUE(sources && sources->size() == 1);
    source_ = sources->front();
    // The target is given relative to the project root, as the manifest gives its paths.
    auto planned = validate_relocation(folder_.root(), {.source = source_.id, .to = "ledger/work.yaml"});
    EXPECT_TRUE(planned) << planned.error().display();
    plan_ = *planned;
    fingerprint_ = plan_["fingerprint"].get<std::string>();
    // Dropping seven characters removes the "sha256:" prefix: a fingerprint "sha256:ab12..." gives
    // the folder "source-relocate-ab12...".
    directory_ = folder_.root() / ".kiv/mutations" / ("source-relocate-" + fingerprint_.substr(7));
    fs::create_directories(directory_);
    // The whole plan is embedded because the recovery call is handed nothing but the root and the
    // fingerprint. The pending outcome is what makes this a relocation that was begun and not
    // finished.
    const Json receipt = {
        {"version", 1}, {"plan", plan_}, {"write_outcome", "pending"}, {"filesystem_atomic", false}};
    folder_.write(directory_.lexically_relative(folder_.root()).string() + "/receipt.json",
                  core::json::pretty(receipt));
    // Unlike the folder name, the marker holds the full fingerprint with its prefix.
    folder_.write(std::string(source::indexer::kRelocationMarker), fingerprint_);
  }

  // The stop after the store's binding step.
  void relocate_binding() const {
    // This performs the store step for real, so it appends the relocation event and raises the
    // source's revision by one, as the tests below count. A failed ASSERT leaves this method, not
    // the test that called it.
    auto store = store::opening::open_for_write(folder_.database());
    auto lock = store::sources::acquire_source_lock(*store);
    auto moved = store::sources::relocate_source(*store, source_, plan_["target_locator"].get<std::string>(),
                                                 plan_["target_config"], *lock);
    ASSERT_TRUE(moved) << moved.error().display();
  }
  // The stop after the manifest's rename.
  void replace_manifest() const {
    // The text comes from the plan, so the manifest ends up with the planned bytes, though it is
    // written in place here and not renamed over.
    folder_.write(".kiv/project.toml", plan_["configuration"]["after_text"].get<std::string>());
  }

  // The recovery's run: how it ended, and its receipt as the command prints it.
  core::Status recover(std::string* printed = nullptr) const {
    // Failure can come at two levels. If the call itself fails there is no run and nothing is
    // printed; if a run took place, its own completion may still be a failure, and that is what is
    // returned.
    auto recovered = recover_relocation(folder_.root(), {.fingerprint = fingerprint_});
    if (!recovered) return core::fail(std::move(recovered).error());
    const auto* run = std::get_if<RelocationRun>(&*recovered);
    if (run == nullptr) return core::fail(core::Error::invalid_input("the recovery answered a status"));
    // Filled before the completion is returned, so a stopped recovery hands over its receipt too.
    // The test of the stops needs this.
    if (printed) *printed = core::json::pretty(run->receipt);
    return run->completion;
  }

  int64_t relocated_events() const {
    auto store = store::opening::open_for_read(folder_.database());
    auto count = store->connection.query_value<int64_t>(
        "SELECT count(*) FROM events WHERE event_type = 'source.relocated'");
    // A failed query gives -1, which cannot pass for a count of zero or one event.
    return count ? *count : -1;
  }
  // The store is opened anew for each call, so the row reflects what has been committed by then. A
  // source that is not found comes back default-constructed, and the comparison with the original
  // id then fails.
  store::sources::Source row() const {
    auto store = store::opening::open_for_read(folder_.database());
    auto found = store::sources::find_active_source(*store, folder_.project_id(), source_.id);
    return found ? *found : store::sources::Source{};
  }
  // A missing marker is false even for an empty text, which keeps "no marker" apart from "an empty
  // marker". The comparison is exact, so a torn marker does not match the full fingerprint.
  bool marker_holds(std::string_view text) const {
    std::error_code ec;
    if (!fs::exists(folder_.root() / source::indexer::kRelocationMarker, ec)) return false;
    std::ifstream in(folder_.root() / source::indexer::kRelocationMarker);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return held == text;
  }
  bool marker_present() const { return fs::exists(folder_.root() / source::indexer::kRelocationMarker); }
  size_t temporaries() const {
    size_t n = 0;
    // The prefix test adds 0 or 1 per entry, so the receipt, which lies in the same folder, is not
    // counted.
    for (const auto& entry : fs::directory_iterator(directory_))
      n += entry.path().filename().string().starts_with("manifest-");
    return n;
  }

  LedgerProject& folder() { return folder_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const store::sources::Source& source() const { return source_; }
  const fs::path& directory() const { return directory_; }

 private:
  mutable LedgerProject folder_;
  // The row as it was before any step, kept as the baseline for the id and revision checks and
  // passed to the store when the binding is moved.
  store::sources::Source source_;
  Json plan_;
  std::string fingerprint_;
  fs::path directory_;
};

// Whatever had been done before the stop, the end state must be the same: a completed receipt, no
// marker, one relocation event and no staged files.
TEST(RelocationRecovery, FinishesFromEveryStageWithoutRepeatingADoneStep) {
  struct Stage {
    const char* name;
    std::function<void(StoppedRelocation&)> stop;
  };
  const std::vector<Stage> stages = {
      {"receipt and marker only", [](StoppedRelocation&) {}},
      {"marker lost before the first step",
       [](StoppedRelocation& r) { fs::remove(r.folder().root() / source::indexer::kRelocationMarker); }},
      {"binding relocated", [](StoppedRelocation& r) { r.relocate_binding(); }},
      {"binding relocated and manifest renamed",
       [](StoppedRelocation& r) {
         // Binding first, manifest second: the reverse order would build a state that none of
         // these stages describes.
         r.relocate_binding();
         r.replace_manifest();
       }},
      {"original removed after the move",
       [](StoppedRelocation& r) { fs::remove(r.folder().root() / "work.yaml"); }},
      // A marker torn by a writer stopped between creating and filling it is this relocation's own.
      {"marker created but left empty",
       [](StoppedRelocation& r) { r.folder().write(std::string(source::indexer::kRelocationMarker), ""); }},
      {"marker holding a beginning of the fingerprint",
       [](StoppedRelocation& r) {
         // Twelve characters are "sha256:" and five digits, enough to tell this relocation from
         // another whose digits differ.
         r.folder().write(std::string(source::indexer::kRelocationMarker), r.fingerprint().substr(0, 12));
       }},
      {"marker staged under a temporary name only",
       [](StoppedRelocation& r) {
         // The marker proper has to go first; otherwise recovery would find it and the staged file
         // would not be tested alone.
         fs::remove(r.folder().root() / source::indexer::kRelocationMarker);
         r.folder().write(".kiv/mutations/" + platform::staged_name("source-relocation.pending"), "sha");
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    // Built afresh for each stage, so events, files and revisions of one stage cannot count in the
    // next.
    StoppedRelocation relocation;
    stage.stop(relocation);
    std::string printed;
    const core::Status recovered = relocation.recover(&printed);
    ASSERT_TRUE(recovered) << recovered.error().display() << printed;
    const Json receipt = Json::parse(printed);
    EXPECT_EQ(receipt["write_outcome"], "completed");
    EXPECT_EQ(receipt["ok"], true);
    EXPECT_FALSE(relocation.marker_present());
    // For a stage that moved the binding itself, that move is the one event and recovery must add
    // none; for the others recovery adds it. A repeated step would show as 2.
    EXPECT_EQ(relocation.relocated_events(), 1);
    EXPECT_EQ(relocation.row().id, relocation.source().id);
    EXPECT_TRUE(relocation.row().locator.ends_with("/ledger/work.yaml"));
    EXPECT_EQ(relocation.temporaries(), 0u);
    for (const auto& entry : fs::directory_iterator(relocation.folder().root() / ".kiv/mutations"))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".source-relocation.pending"))
          << entry.path();
    // Completed with its marker back (its removal failed): run once more, marker gone.
    relocation.folder().write(std::string(source::indexer::kRelocationMarker), relocation.fingerprint());
    // This second recovery meets a receipt already completed, so it may clear the marker but must
    // not append another event.
    EXPECT_TRUE(relocation.recover());
    EXPECT_FALSE(relocation.marker_present());
    EXPECT_EQ(relocation.relocated_events(), 1);
  }
}

TEST(RelocationRecovery, StopsKeepTheReceiptAndTheMarker) {
  // It has the shape of a real fingerprint, 7 + 64 = 71 characters, but belongs to no plan made
  // here.
  const std::string other = "sha256:" + std::string(64, 'b');
  struct Stop {
    const char* name;
    std::function<void(StoppedRelocation&)> change;
    std::string message;
    bool binding_moved = false;
    std::string marker;  // the marker the stop keeps; empty: this relocation's
  };
  const std::vector<Stop> stops = {
      {"manifest edited by hand",
       [](StoppedRelocation& r) {
         // A TOML comment leaves the settings as they were, so the stop must come from the changed
         // bytes and not from a changed meaning.
         std::ofstream(r.folder().root() / ".kiv/project.toml", std::ios::app) << "# note\n";
       },
       "source manifest changed outside this relocation"},
      {"another relocation's marker",
       [&](StoppedRelocation& r) {
         r.folder().write(std::string(source::indexer::kRelocationMarker), other);
       },
       "another relocation is pending", false, other},
      {"another relocation's torn marker",
       [&](StoppedRelocation& r) {
         r.folder().write(std::string(source::indexer::kRelocationMarker), other.substr(0, 12));
       },
       "another relocation is pending", false, other.substr(0, 12)},
      {"original edited after the preview",
       [](StoppedRelocation& r) { r.folder().write("work.yaml", std::string(kLedger) + "# more\n"); },
       "original source changed after relocation preview"},
      {"manifest read-only before any step",
       [](StoppedRelocation& r) { ::chmod((r.folder().root() / ".kiv/project.toml").c_str(), 0444); },
       "source manifest is read-only; preserve the pending receipt"},
      // Checked before anything is done again, whatever was done before.
      {"manifest read-only after the binding step",
       [](StoppedRelocation& r) {
         // The manifest is locked after the binding has moved, so the refusal has to leave that
         // earlier step in place and not undo it.
         r.relocate_binding();
         ::chmod((r.folder().root() / ".kiv/project.toml").c_str(), 0444);
       },
       "source manifest is read-only; preserve the pending receipt", true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    StoppedRelocation relocation;
    // Chosen before the change is applied; an empty field stands for the fingerprint of the
    // relocation just built.
    const std::string marker = stop.marker.empty() ? relocation.fingerprint() : stop.marker;
    stop.change(relocation);
    std::string printed;
    const core::Status stopped = relocation.recover(&printed);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, stop.message);
    const Json receipt = Json::parse(printed);
    EXPECT_EQ(receipt["ok"], false);
    EXPECT_TRUE(receipt["error"].is_object());
    EXPECT_TRUE(relocation.marker_holds(marker));
    // A refused recovery must not move the binding: a source read at revision r stays at r, or is
    // at r + 1 where the case itself moved it beforehand.
    EXPECT_EQ(relocation.row().revision, relocation.source().revision + (stop.binding_moved ? 1 : 0));
    std::ifstream in(relocation.directory() / "receipt.json");
    // The printed receipt and the one on disk must be the same, so a person inspecting the folder
    // later sees the error that was reported.
    EXPECT_EQ(Json::parse(in), receipt);
  }
}

}  // namespace
}  // namespace kiv::runtime::relocation
