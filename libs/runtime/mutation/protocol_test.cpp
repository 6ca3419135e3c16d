// The mutation protocol as every writer meets it, seen through the protocol's
// own test writer (a note: one text file of the project): identity, replay
// and refusals, the exact accept, the locks taken before the receipt (waited
// for a bounded time), the receipt's names read at the root of now after the
// folder moves, an older receipt's absolute names moved with its root.
#include "runtime/mutation/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "runtime/mutation/testing/note_writer.hpp"
#include "runtime/testing/movable_project.hpp"

namespace kiv::runtime::mutation::protocol_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using notes::NoteReceipt;
using notes::NoteRequest;

constexpr std::string_view kLedger = "work_items:\n  W-1: {title: One, status: ready}\n";
constexpr std::string_view kManifest =
    "context_profile = \"minimal\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
    "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("work.yaml", kLedger);
    fs::create_directories(project.root() / "notes");
    project.write_manifest(kManifest);
    project.refresh();
  }

  static NoteRequest note(std::string text, std::string key = "n-1") {
    return {.version = 1, .request_key = std::move(key), .path = "notes/a.txt", .text = std::move(text)};
  }
  Review reviewed(const NoteRequest& request) {
    auto previewed = notes::preview_note(project.store, project.root(), request);
    EXPECT_TRUE(previewed) << previewed.error().display();
    if (!previewed) return {};
    return {.preview = previewed->view["preview"]["fingerprint"].get<std::string>(),
            .revision = previewed->view["project_revision"].get<uint64_t>()};
  }
  core::Result<Answer> accept(const NoteRequest& request, const Review& review) {
    return notes::accept_note(project.store, project.root(), request, review);
  }
  fs::path directory(const NoteRequest& request) {
    return project.root() / ".kiv" / "mutations" /
           notes::note_directory(project.project_id, request.request_key);
  }
  Json receipt_json(const NoteRequest& request) {
    auto parsed = core::json::parse(
        project.read(fs::relative(directory(request) / "receipt.json", project.root()).string()));
    return parsed ? *parsed : Json();
  }

  runtime::testing::MovableProject project;
};

TEST_F(Protocol, AnAcceptWritesOnceItsReviewedPlanThenReplays) {
  const NoteRequest first = note("hello\n");
  const Review review = reviewed(first);
  EXPECT_FALSE(fs::exists(directory(first))) << "a preview writes no directory";

  for (const Review& refused :
       {Review{.preview = review.preview}, Review{.revision = review.revision},
        Review{.preview = "sha256:" + std::string(64, '0'), .revision = review.revision}}) {
    auto answer = accept(first, refused);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(answer.error().text, "note accept requires the exact reviewed preview and revision");
    EXPECT_FALSE(fs::exists(directory(first)));
  }

  auto written = accept(first, review);
  ASSERT_TRUE(written && written->completion) << (written ? written->view.dump() : written.error().display());
  EXPECT_EQ(written->view["status"], "completed");
  EXPECT_EQ(written->view["source_write_performed"], true);
  EXPECT_EQ(project.read("notes/a.txt"), "hello\n");
  // The receipt names the project root and its file from it, so a moved folder changes nothing it holds.
  const Json held = receipt_json(first);
  EXPECT_EQ(held["plan"]["root"], ".");
  EXPECT_EQ(held["plan"]["path"], "notes/a.txt");
  EXPECT_EQ(held["phase"], "completed");

  auto replayed = accept(first, review);
  ASSERT_TRUE(replayed && replayed->completion);
  EXPECT_EQ(replayed->view["already_recorded"], true);
  EXPECT_EQ(replayed->view["source_write_performed"], false);

  auto other = accept(note("other\n"), review);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "note key already belongs to another note");

  auto inspected = notes::inspect_note(project.store, project.root(), first.request_key);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->view["current_source"], "after");
  auto unknown = notes::inspect_note(project.store, project.root(), "never");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->view["found"], false);
}

// Another writer's lock is waited for: a short hold delays the accept, a long
// one refuses it before anything is written, and the same accept then works.
// A holder that changed the file meanwhile leaves the accept refused too.
TEST_F(Protocol, AHeldLockIsWaitedForAndALongerHoldRefusesWithNothingLeft) {
  const ScopedLockWaitForTesting wait(
      {.retry_interval = std::chrono::milliseconds(5), .give_up_after = std::chrono::milliseconds(400)});
  const NoteRequest request = note("hello\n");
  const Review review = reviewed(request);
  const std::string lock = notes::note_lock(project.root() / "notes" / "a.txt");
  // Holds the lock on a thread of its own (a thread's own locks are granted to it again) until
  // `release` is ready, after `meanwhile`; returns once it is held.
  auto hold = [&](std::shared_future<void> release, std::function<void()> meanwhile) {
    std::promise<void> taken;
    std::future<void> held = taken.get_future();
    auto holder = std::async(std::launch::async, [&, release, meanwhile, taken = std::move(taken)]() mutable {
      auto guard = check_source_lock(project.root(), lock, std::nullopt);
      EXPECT_TRUE(guard) << guard.error().display();
      taken.set_value();
      release.wait();
      if (meanwhile) meanwhile();
    });
    held.wait();
    return holder;
  };
  auto after = [](std::chrono::milliseconds wait) {
    return std::async(std::launch::deferred, [wait] { std::this_thread::sleep_for(wait); }).share();
  };

  {
    auto holder = hold(after(std::chrono::milliseconds(800)), nullptr);
    auto refused = accept(request, review);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
    EXPECT_NE(refused.error().text.find("another writer holds the source lock"), std::string::npos);
    EXPECT_FALSE(fs::exists(directory(request))) << "no receipt";
    EXPECT_FALSE(fs::exists(project.root() / "notes" / "a.txt"));
  }
  {
    auto holder = hold(after(std::chrono::milliseconds(100)), nullptr);
    auto written = accept(request, review);
    ASSERT_TRUE(written && written->completion)
        << (written ? written->view.dump() : written.error().display());
    EXPECT_EQ(project.read("notes/a.txt"), "hello\n");
  }

  // The holder changes the note after this accept planned it and before it has the lock.
  const NoteRequest second = note("again\n", "n-2");
  const Review again = reviewed(second);
  {
    std::promise<void> planned;
    const notes::ScopedAfterNotePlanned signal([&] { planned.set_value(); });
    auto holder =
        hold(planned.get_future().share(), [&] { project.write("notes/a.txt", "another writer's\n"); });
    auto refused = accept(second, again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(refused.error().text, "note accept requires the exact reviewed preview and revision");
    EXPECT_FALSE(fs::exists(directory(second)));
    EXPECT_EQ(project.read("notes/a.txt"), "another writer's\n");
  }
}

// A write stopped with its receipt prepared, then the folder moved and
// rebound: inspected and recovered at the new root as it would be at the old.
TEST_F(Protocol, AStoppedWriteRecoversAfterTheFolderMoves) {
  project.write("notes/a.txt", "before\n");
  const NoteRequest request = note("after\n");
  const Review review = reviewed(request);
  const fs::path note = project.root() / "notes" / "a.txt";
  ::chmod(note.c_str(), 0444);
  auto stopped = accept(request, review);
  ::chmod(note.c_str(), 0644);
  ASSERT_TRUE(stopped) << stopped.error().display();
  ASSERT_FALSE(stopped->completion);
  EXPECT_EQ(stopped->view["phase"], "prepared");
  EXPECT_EQ(stopped->view["status"], "pending_recovery");
  ASSERT_EQ(project.doctor_findings().size(), 0u) << "the note writer is no writer the doctor knows";

  project.move_and_rebind("p-moved");
  auto inspected = notes::inspect_note(project.store, project.root(), request.request_key);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ(inspected->view["status"], "pending_recovery");
  EXPECT_EQ(inspected->view["current_source"], "before");
  auto recovered =
      notes::recover_note(project.store, project.root(), request.request_key, project.revision());
  ASSERT_TRUE(recovered && recovered->completion)
      << (recovered ? recovered->view.dump() : recovered.error().display());
  EXPECT_EQ(recovered->view["status"], "completed");
  EXPECT_EQ(project.read("notes/a.txt"), "after\n");
  EXPECT_EQ(receipt_json(request)["plan"]["root"], ".");
}

// A receipt of an older writer names its root and files absolutely: after the
// folder moved, it reads with its names moved to the new root, and every
// later phase keeps its plan as it was written, which its fingerprint covers.
TEST_F(Protocol, AnOlderAbsoluteReceiptRecoversAtTheNewRoot) {
  project.write("notes/a.txt", "before\n");
  const std::string old_root = project.root().string();
  notes::NotePlan plan{.version = 1,
                       .project_id = project.project_id,
                       .root = old_root,
                       .project_revision = project.revision(),
                       .request = note("after\n"),
                       .path = old_root + "/notes/a.txt",
                       .before_fingerprint = core::hash::sha256_fingerprint("before\n"),
                       .after_fingerprint = core::hash::sha256_fingerprint("after\n")};
  const NoteReceipt receipt{.plan = plan,
                            .fingerprint = core::hash::sha256_fingerprint(core::codec::to_text(plan)),
                            .phase = "prepared",
                            .project_revision = plan.project_revision};
  const std::string relative = fs::relative(directory(plan.request), project.root()).string();
  project.write(relative + "/before.txt", "before\n");
  project.write(relative + "/after.txt", "after\n");
  project.write(relative + "/receipt.json", core::codec::to_pretty_text(receipt));

  project.move_and_rebind("p-moved");
  auto inspected = notes::inspect_note(project.store, project.root(), plan.request.request_key);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ(inspected->view["current_source"], "before");
  auto recovered =
      notes::recover_note(project.store, project.root(), plan.request.request_key, project.revision());
  ASSERT_TRUE(recovered && recovered->completion)
      << (recovered ? recovered->view.dump() : recovered.error().display());
  EXPECT_EQ(project.read("notes/a.txt"), "after\n");
  const Json held = receipt_json(plan.request);
  EXPECT_EQ(held["phase"], "completed");
  EXPECT_EQ(held["plan"]["root"], old_root);
  EXPECT_EQ(held["fingerprint"], receipt.fingerprint);
}

// A recover that finds the note holding neither planned text (another writer changed it) settles the
// request from what the note holds now, and never writes over it: the request's change still shown,
// it completes; the before text shown and no sign the request wrote, it is withdrawn and its key is
// free; neither shown, or the before text though its receipt says it wrote, it is stopped for review
// and its key stays spent. Each answer names the store's revision as it is now.
TEST_F(Protocol, ARecoverSettlesANoteAnotherWriterChanged) {
  struct Case {
    const char* name;
    const char* phase;
    const char* now;
    const char* status;
  };
  const Case cases[] = {
      {"its change stands", "prepared", "after\nand another writer's\n", "completed"},
      {"its change stands, written", "applied", "another writer's\nafter\n", "completed"},
      {"nothing written", "prepared", "before\nand another writer's\n", "withdrawn"},
      {"neither text shown", "prepared", "another writer's\n", "requires_review"},
      {"written, then replaced", "applied", "another writer's\n", "requires_review"},
      {"written, yet the before text shown", "applied", "before\nand another writer's\n", "requires_review"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project.write("notes/a.txt", "before\n");
    const NoteRequest request = note("after\n", "s-" + std::to_string(++i));
    notes::NotePlan plan{.version = 1,
                         .project_id = project.project_id,
                         .root = ".",
                         .project_revision = project.revision(),
                         .request = request,
                         .path = "notes/a.txt",
                         .before_fingerprint = core::hash::sha256_fingerprint("before\n"),
                         .after_fingerprint = core::hash::sha256_fingerprint("after\n")};
    const NoteReceipt receipt{.plan = plan,
                              .fingerprint = core::hash::sha256_fingerprint(core::codec::to_text(plan)),
                              .phase = c.phase,
                              .project_revision = plan.project_revision};
    const std::string relative = fs::relative(directory(request), project.root()).string();
    project.write(relative + "/before.txt", "before\n");
    project.write(relative + "/after.txt", "after\n");
    project.write(relative + "/receipt.json", core::codec::to_pretty_text(receipt));
    project.write("notes/a.txt", c.now);
    // The store moves on after the receipt was written.
    project.write("work.yaml",
                  std::string(kLedger) + "  W-" + std::to_string(i + 1) + ": {title: More, status: ready}\n");
    project.refresh();
    ASSERT_GT(project.revision(), plan.project_revision);

    auto settled =
        notes::recover_note(project.store, project.root(), request.request_key, project.revision());
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(settled->view["status"], c.status) << settled->view.dump();
    EXPECT_EQ(settled->view["project_revision"], project.revision()) << settled->view.dump();
    EXPECT_EQ(project.read("notes/a.txt"), c.now) << "another writer's text is never written over";
    const std::string status = c.status;
    if (status == "completed") {
      EXPECT_TRUE(settled->completion);
      EXPECT_EQ(receipt_json(request)["phase"], "completed");
    } else if (status == "withdrawn") {
      ASSERT_FALSE(settled->completion);
      EXPECT_EQ(
          settled->completion.error().text,
          "note recovery keeps an externally changed note; the note wrote nothing and was withdrawn, so "
          "its request key is free for a new preview");
      EXPECT_FALSE(fs::exists(directory(request)));
      auto again = accept(request, reviewed(request));
      ASSERT_TRUE(again && again->completion) << (again ? again->view.dump() : again.error().display());
      EXPECT_EQ(project.read("notes/a.txt"), "after\n");
    } else {
      ASSERT_FALSE(settled->completion);
      const std::string text =
          "note recovery keeps an externally changed note; the note can be neither finished nor withdrawn, "
          "so it is stopped for review: inspect notes/a.txt, and make any new request under a new key";
      EXPECT_EQ(settled->completion.error().text, text);
      EXPECT_EQ(settled->view["write_outcome"], "stopped");
      EXPECT_EQ(settled->view["review"], text);
      EXPECT_EQ(project.read(relative + "/stopped.txt"), text);
      auto inspected = notes::inspect_note(project.store, project.root(), request.request_key);
      ASSERT_TRUE(inspected);
      EXPECT_EQ(inspected->view["status"], "requires_review");
      auto again =
          notes::recover_note(project.store, project.root(), request.request_key, project.revision());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->completion.error().text, text);
      EXPECT_EQ(again->view["project_revision"], project.revision()) << again->view.dump();
      auto replayed = notes::preview_note(project.store, project.root(), request);
      ASSERT_FALSE(replayed);
      EXPECT_EQ(replayed.error().text, text);
      EXPECT_EQ(project.read("notes/a.txt"), c.now);
    }
  }
}

// A write still running in another process holds its request lock: its status says so, and a
// recover (or another accept of the key) is refused with what to do, not as a pending write.
TEST_F(Protocol, AWriteStillRunningIsNamedInProgress) {
  const ScopedLockWaitForTesting wait(
      {.retry_interval = std::chrono::milliseconds(5), .give_up_after = std::chrono::milliseconds(50)});
  project.write("notes/a.txt", "before\n");
  const NoteRequest request = note("after\n");
  const Review review = reviewed(request);
  const fs::path path = project.root() / "notes" / "a.txt";
  ::chmod(path.c_str(), 0444);
  auto stopped = accept(request, review);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->view["status"], "pending_recovery");
  const std::string lock = notes::note_directory(project.project_id, request.request_key) + ".lock";
  std::promise<void> release;
  std::promise<void> taken;
  auto holder = std::async(std::launch::async, [&] {
    auto guard = check_source_lock(project.root(), lock, std::nullopt);
    EXPECT_TRUE(guard) << guard.error().display();
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  auto inspected = notes::inspect_note(project.store, project.root(), request.request_key);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->view["status"], "in_progress");
  auto refused = notes::recover_note(project.store, project.root(), request.request_key, project.revision());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
  EXPECT_NE(refused.error().text.find("the write of this request is still running in another process"),
            std::string::npos)
      << refused.error().text;
  release.set_value();
  holder.wait();
  inspected = notes::inspect_note(project.store, project.root(), request.request_key);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->view["status"], "pending_recovery");
}

// Nothing is started that its own reader would refuse: a snapshot over its
// bound refuses the accept before any directory exists.
TEST_F(Protocol, AWriteItsReaderWouldRefuseIsNeverStarted) {
  const NoteRequest large = note(std::string(notes::kNoteBound + 1, 'x'));
  auto refused = accept(large, reviewed(large));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::BudgetExceeded);
  EXPECT_FALSE(fs::exists(directory(large)));
}

}  // namespace
}  // namespace kiv::runtime::mutation::protocol_test
