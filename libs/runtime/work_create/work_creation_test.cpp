/*
 * Runs creations against a project on disk and judges them by what they leave behind. The
 * fixture's helpers make requests, preview and accept them, and count ledger bytes, mutation
 * directories and indexed items, so a test can tell a refusal from a write. The tests go from the
 * plain course through refused accepts and bounds to the cases that leave something open: a lock
 * held by another process, a read-only ledger that must be recovered, and a receipt too large to
 * start. The store and root come from the base fixture, and `revision()` supplies the current
 * project revision for recoveries.
 */
#include "runtime/work_create/work_creation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/testing/management_project.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_create {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Helpers around one project; the store and the files are shared by the calls within a test, so a
// later call sees what an earlier one wrote.
class WorkCreation : public testing::ManagementProject {
 protected:
  // Leaves source id and fields unset, so the primary ledger is chosen and the item has nothing
  // beyond its title.
  CreateWorkInput input(std::string key = "req-1", std::string title = "New work") const {
    return CreateWorkInput{.version = 1, .request_key = std::move(key), .title = std::move(title)};
  }
  core::Result<CreationOutcome> preview(const CreateWorkInput& in) {
    return create_work(project.store, project.root(), in, false, std::nullopt, std::nullopt);
  }
  // Preview, then accept with exactly what the preview showed.
  core::Result<CreationOutcome> preview_and_accept(const CreateWorkInput& in) {
    // A failed preview is returned as the result, so a test that expects a refusal gets the
    // planning error and not a crash on the missing view.
    auto previewed = preview(in);
    if (!previewed) return previewed;
    return create_work(project.store, project.root(), in, true,
                       previewed->view["preview"]["fingerprint"].get<std::string>(),
                       previewed->view["project_revision"].get<uint64_t>());
  }
  fs::path mutations() const { return project.root() / ".kiv" / "mutations"; }
  // Reads the file anew at each call, in binary, so comparisons are byte for byte.
  std::string ledger() const {
    std::ifstream in(project.root() / "work.yaml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts recovery directories only: the `.lock` files lie in the same place and are left out. A
  // missing area counts as 0.
  size_t directories() const {
    if (!fs::exists(mutations())) return 0;
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(mutations())) n += entry.is_directory() ? 1 : 0;
    return n;
  }
  size_t work_items() {
    auto items = store::work::list_work_items(project.store, project_id);
    // A failed listing marks the test as failed but still returns 0, so the caller runs on.
    EXPECT_TRUE(items);
    return items ? items->size() : 0;
  }
};

// Follows one request through its whole course, then sends it again in each way a caller might.
TEST_F(WorkCreation, PreviewAcceptAndReplay) {
  const size_t items_before = work_items();
  auto previewed = preview(input());
  ASSERT_TRUE(previewed) << previewed.error().display();
  EXPECT_EQ(previewed->view["status"], "preview");
  EXPECT_EQ(directories(), 0u);
  // Kept from the first preview to show below that planning again arrives at the same key.
  const std::string key = previewed->view["preview"]["plan"]["external_key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("WORK-"));
  EXPECT_EQ(key.size(), 5u + 32u);
  EXPECT_TRUE(core::text::is_hex(key.substr(5), 32));
  // Puts the current ledger in front of whatever follows its length in the after text. The two are
  // equal only if the after text starts with the ledger's exact bytes, which proves that the item
  // was appended and nothing before it touched.
  EXPECT_EQ(previewed->view["preview"]["after_text"],
            ledger() + previewed->view["preview"]["after_text"].get<std::string>().substr(ledger().size()));

  auto accepted = preview_and_accept(input());
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->view["status"], "completed") << accepted->view.dump();
  EXPECT_EQ(accepted->view["ok"], true);
  EXPECT_EQ(accepted->view["phase"], "completed");
  EXPECT_EQ(accepted->view["external_key"], key);
  EXPECT_EQ(accepted->view["source_write_performed"], true);
  EXPECT_EQ(accepted->view["already_recorded"], false);
  EXPECT_TRUE(accepted->view["work_id"].is_string());
  EXPECT_TRUE(accepted->view.contains("index"));
  // Worked out apart from the answer, to check that the directory name and the work key both come
  // from the same hash.
  const std::string identity = request_identity_hash(project_id, "req-1").value();
  EXPECT_EQ(accepted->view["recovery_directory"], ".kiv/mutations/work-create-" + identity);
  EXPECT_TRUE(fs::is_directory(project.root() / ".kiv" / "mutations" / ("work-create-" + identity)));
  EXPECT_EQ(key, "WORK-" + identity.substr(0, 32));
  EXPECT_EQ(work_items(), items_before + 1);
  EXPECT_EQ(directories(), 1u);

  const std::string written = ledger();
  // Neither replay passes a fingerprint or revision, which a first accept would be refused for. A
  // completed receipt answers by itself, and `source_write_performed` tells of this call, not of
  // the original one.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accept replay" : "preview replay");
    auto replay = create_work(project.store, project.root(), input(), accept, std::nullopt, std::nullopt);
    ASSERT_TRUE(replay) << replay.error().display();
    EXPECT_EQ(replay->view["already_recorded"], true);
    EXPECT_EQ(replay->view["historical_outcome"], true);
    EXPECT_EQ(replay->view["source_write_performed"], false);
    EXPECT_EQ(replay->view["work_id"], accepted->view["work_id"]);
  }
  // Recovering a finished creation is a replay too; the ledger and the item count below must not
  // move.
  auto recovered = recover_creation(project.store, project.root(), "req-1", revision());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->view["already_recorded"], true);
  EXPECT_EQ(ledger(), written);
  EXPECT_EQ(work_items(), items_before + 1);

  // The same key with another title is another request. It is refused even as a preview, so the
  // key stays bound to its first content.
  auto other = create_work(project.store, project.root(), input("req-1", "Other title"), false, std::nullopt,
                           std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(other.error().text, "request_key already belongs to different creation content");
}

TEST_F(WorkCreation, AcceptNeedsTheExactPreviewAndRevision) {
  auto previewed = preview(input());
  ASSERT_TRUE(previewed);
  const std::string fingerprint = previewed->view["preview"]["fingerprint"].get<std::string>();
  const uint64_t rev = previewed->view["project_revision"].get<uint64_t>();
  // Changes the last digit only, to 1 if it was 0 and to 0 otherwise, so the value keeps its form
  // and must be caught by comparison.
  std::string off_by_one = fingerprint;
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::optional<std::string> fingerprint;
    std::optional<uint64_t> revision;
  };
  // Each case spoils one of the two values and keeps the other right, so each is shown to be
  // needed by itself.
  const Case cases[] = {
      {"no revision", fingerprint, std::nullopt},
      {"no fingerprint", std::nullopt, rev},
      {"fingerprint one character off", off_by_one, rev},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = create_work(project.store, project.root(), input(), true, c.fingerprint, c.revision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(refused.error().text,
              "creation accept requires the exact reviewed preview and project revision");
  }
  // A wrong revision has an error kind of its own, distinct from the conflict for a missing one:
  // the caller is told that the project is not at the revision given.
  auto stale = create_work(project.store, project.root(), input(), true, fingerprint, rev + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  // None of the refusals may leave a directory, which would look like a creation to recover.
  EXPECT_EQ(directories(), 0u);
}

TEST_F(WorkCreation, RequestAndTitleBounds) {
  struct Case {
    const char* name;
    CreateWorkInput in;
    std::optional<std::string> message;  // none: previews
  };
  const std::string refused_title =
      "creation requires version 1 and a 1..4096 byte title without control characters";
  const std::string refused_key = "request_key requires 1..512 bytes without control characters";
  CreateWorkInput version_two = input();
  version_two.version = 2;
  // Sizes are tried at the limit and one byte past it: 4096 and 4097 for the title, 512 and 513
  // for the key. A title of blanks is refused although its length is in range, and `\x7f` shows
  // that the delete character counts as a control character.
  const Case cases[] = {
      {"title of 4096 bytes", input("k", std::string(4096, 't')), std::nullopt},
      {"title of 4097 bytes", input("k", std::string(4097, 't')), refused_title},
      {"tab in title", input("k", "a\tb"), refused_title},
      {"line feed in title", input("k", "a\nb"), refused_title},
      {"blank title", input("k", "  "), refused_title},
      {"version 2", version_two, refused_title},
      {"key of 512 bytes", input(std::string(512, 'k')), std::nullopt},
      {"key of 513 bytes", input(std::string(513, 'k')), refused_key},
      {"empty key", input(""), refused_key},
      {"control character in key", input("a\x7f"), refused_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = preview(c.in);
    if (!c.message) {
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().text, *c.message);
  }
}

// The holder is another process, killed with SIGKILL while it holds the lock:
// the kernel frees the lock with the process, and the same file serves the next writer.
TEST_F(WorkCreation, SourceLockOfAnotherProcessRefusesAcceptAtOnceAndIsReusedAfterItsKill) {
  // The test needs the one source's id, since the lock file is named after it.
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources && sources->size() == 1);
  const fs::path lock_path = mutations() / (sources->front().id + ".lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The lock is taken in the child after the fork, so it belongs to that process alone and the
  // parent is a true rival.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Must stay in scope while the child waits; leaving the block would release the lock.
    auto held = mutation::check_source_lock_named(project.root(), sources->front().id);
    // Reports whether the lock was obtained. The parent waits in `read` for this byte, so it does
    // not try its own accept before the lock is held.
    const char byte = held ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    // Keeps the child from returning into the test framework, where it would run the rest of the
    // tests a second time.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '1');
  struct stat held_file {};
  ASSERT_EQ(::stat(lock_path.c_str(), &held_file), 0);

  // The preview inside this call succeeds in spite of the lock; the refusal comes from the accept,
  // at once and without waiting for the holder.
  auto refused = preview_and_accept(input());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
  EXPECT_EQ(refused.error().text,
            lock_path.string() +
                ": another writer holds the source lock: lock acquisition failed because the operation would "
                "block");
  // The locks come before the receipt, so the refused accept left no directory.
  EXPECT_EQ(directories(), 0u);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // Waiting for the child makes sure it is gone, and its lock with it, before the next accept;
  // `kill` alone only sends the signal.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto accepted = preview_and_accept(input());
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->view["status"], "completed");
  struct stat reused {};
  ASSERT_EQ(::stat(lock_path.c_str(), &reused), 0);
  // The same inode shows that the lock file was taken over as it was, not deleted and made anew.
  // Two files under one name could let two writers each hold a lock.
  EXPECT_EQ(reused.st_ino, held_file.st_ino);
}

// Stops a creation between its receipt and its write, then lets a hand edit get in the way of the
// recovery.
TEST_F(WorkCreation, ReadOnlyLedgerStaysPreparedAndAHandEditWithdrawsTheUnwrittenCreation) {
  const std::string before = ledger();
  ::chmod((project.root() / "work.yaml").c_str(), 0444);
  // The call itself succeeds, because a receipt now exists and the caller needs its document. The
  // failure is in `ok` and `completion`, and repeated in the document's `error`.
  auto stopped = preview_and_accept(input());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->view["ok"], false);
  EXPECT_EQ(stopped->view["status"], "pending_recovery");
  EXPECT_EQ(stopped->view["phase"], "prepared");
  ASSERT_FALSE(stopped->completion);
  EXPECT_EQ(stopped->completion.error().text, "ledger is read-only");
  EXPECT_EQ(stopped->view["error"]["message"], "rule violation: ledger is read-only");
  EXPECT_EQ(ledger(), before);

  // Not even a preview is given while the creation is pending, so the caller cannot slip past the
  // open receipt.
  auto replay = create_work(project.store, project.root(), input(), false, std::nullopt, std::nullopt);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind, core::ErrorKind::MutationConflict);
  EXPECT_EQ(replay.error().text,
            "creation is pending; inspect its receipt and explicitly recover instead of replaying");

  auto inspected = inspect_creation(project.store, project.root(), "req-1");
  ASSERT_TRUE(inspected);
  // The ledger still has the text the plan started from, which shows that the stopped creation did
  // not write it.
  EXPECT_EQ(inspected->view["current_source"], "before");

  ::chmod((project.root() / "work.yaml").c_str(), 0644);
  // The edited text matches neither fingerprint of the plan, so recovery may not overwrite it. The
  // new item is not in it either, so the creation can be given up.
  const std::string edited = before + "# edited by hand\n";
  project.write("work.yaml", edited);
  auto recovered = recover_creation(project.store, project.root(), "req-1", revision());
  // A withdrawal is again a successful call with `ok` false: the creation was settled, though not
  // as requested.
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(recovered->view["ok"], false);
  EXPECT_EQ(recovered->view["status"], "withdrawn");
  EXPECT_EQ(recovered->view["recovery_directory"], nullptr);
  EXPECT_EQ(recovered->view["error"]["message"],
            "source fingerprint conflict: creation recovery retains externally changed source bytes; the "
            "creation wrote nothing and was withdrawn, so its request key is free for a new preview");
  EXPECT_EQ(ledger(), edited);
  inspected = inspect_creation(project.store, project.root(), "req-1");
  ASSERT_TRUE(inspected);
  // The receipt is gone with its directory, and an inspection finds nothing under the key.
  EXPECT_EQ(inspected->view["found"], false);

  // The key is free: the same request is planned again on the ledger as it stands.
  auto again = preview_and_accept(input());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->view["status"], "completed") << again->view.dump();
  // The new plan was built on the edited ledger, so the hand-written line is still there beside
  // the new item.
  EXPECT_NE(ledger().find("# edited by hand"), std::string::npos);
}

TEST_F(WorkCreation, ReceiptBeyondItsReaderIsNeverStarted) {
  // Compact, the list stays under the fields' own bound; the pretty receipt puts each entry on an
  // indented line of its own and outgrows what its reader accepts.
  CreateWorkInput large = input();
  large.fields["tags"] = Json::array();
  // Compact, an entry is the 4 bytes `"t",`, about 56000 for the list. In the pretty receipt it
  // lies five levels deep, so a line break and even one space a level make it 10 bytes, or 140000
  // in all, past the bound of 131072.
  for (int i = 0; i < 14000; ++i) large.fields["tags"].push_back("t");
  auto refused = preview_and_accept(large);
  ASSERT_FALSE(refused) << refused->view.dump().substr(0, 200);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::BudgetExceeded) << refused.error().display();
  EXPECT_EQ(refused.error().details<core::BudgetExceededDetails>()->budget, kReceiptBound);
  // The size is judged before anything is stored, so no receipt is left that its own reader would
  // refuse.
  EXPECT_EQ(directories(), 0u);
}

// An unknown key is an ordinary answer for an inspection but an error for a recovery, which has
// nothing to act on.
TEST_F(WorkCreation, InspectWithoutReceipt) {
  auto inspected = inspect_creation(project.store, project.root(), "nothing");
  ASSERT_TRUE(inspected);
  // A read makes no mutation area.
  EXPECT_FALSE(fs::exists(mutations()));
  // Compares the whole document, so an additional key fails the test as well as a missing one.
  EXPECT_EQ(inspected->view, Json::parse(R"({"ok":true,"found":false,"read_only":true,
      "source_write_performed":false,"runtime_write_performed":false})"));
  auto recovered = recover_creation(project.store, project.root(), "nothing", revision());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(recovered.error().text, "creation receipt");
}

}  // namespace
}  // namespace kiv::runtime::work_create
