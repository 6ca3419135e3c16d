/*
 * Exercises the mutation area against a real temporary directory, comparing what the functions
 * return with what is left on disk. The fixture provides a resolved project root holding only an
 * empty `.kiv`, and tests plant files, links or old directories there before calling the code.
 * Several tests run a table of cases in which an unset optional message stands for success.
 * Refusals are mostly compared by their full text, so a change of wording in the code shows up
 * here too.
 */
#include "runtime/mutation/mutation_area.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_details.hpp"
#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::mutation {
namespace {

namespace fs = std::filesystem;

// The helpers go through the standard library and not through the code under test, so a fault
// there cannot hide itself in the check.
class MutationArea : public ::testing::Test {
 protected:
  // gtest runs this before each test body, and RuntimeDirectoryMustBeReal also calls it by hand to
  // get a new root for each case.
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mutation-area-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    // Resolving the path leaves no link in root_, so a refusal over a link comes from one the test
    // planted and not from where the system keeps temporary files.
    root_ = fs::canonical(dir_.path());
    // `.kiv` has to exist beforehand, since opening the area fails without it; `mutations` is left
    // for the code under test to create.
    fs::create_directory(root_ / ".kiv");
  }
  fs::path mutations() const { return root_ / ".kiv" / "mutations"; }
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be compared with literal
    // lists. Hidden names are listed too, which the tests on `.prepare-` directories rely on.
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::PrivateTempDir dir_;
  fs::path root_;
};

// Each case changes one entry on the way to `.kiv/mutations`; where it is not a real directory,
// the refusal must name exactly that entry.
TEST_F(MutationArea, RuntimeDirectoryMustBeReal) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& root);
    std::optional<std::string> message;  // none: opens
  };
  const Case cases[] = {
      {"created on first use", [](const fs::path&) {}, std::nullopt},
      {"kiv is a link to a real directory",
       [](const fs::path& root) {
         // The link leads to the real, working directory, so following it would succeed. The
         // refusal can then only come from the link itself, not from a dangling target.
         fs::rename(root / ".kiv", root / "real");
         fs::create_directory_symlink(root / "real", root / ".kiv");
       },
       "{root}/.kiv: runtime directory must not be a symlink"},
      {"kiv is a file",
       [](const fs::path& root) {
         fs::remove(root / ".kiv");
         write(root / ".kiv", "x");
       },
       "{root}/.kiv: runtime directory must not be a symlink"},
      {"mutations is a file", [](const fs::path& root) { write(root / ".kiv" / "mutations", "x"); },
       "{root}/.kiv/mutations: mutation recovery directory must be a real directory"},
      {"mutations is a link",
       [](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         // As with `.kiv`, the target is a usable directory, so the case fails if the link is ever
         // followed.
         fs::create_directory_symlink(root / "elsewhere", root / ".kiv" / "mutations");
       },
       "{root}/.kiv/mutations: mutation recovery directory must be a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case: an earlier one may have turned `.kiv` into a link or a file,
    // which would decide the next case's result.
    SetUp();
    c.arrange(root_);
    auto opened = open_runtime_dir(root_);
    if (!c.message) {
      EXPECT_TRUE(opened) << opened.error().display();
      EXPECT_TRUE(fs::is_directory(mutations()));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, core::ErrorKind::RuleViolation);
    std::string expected = *c.message;
    // The root is known only at run time, so the table holds the six-character placeholder
    // `{root}`, replaced here before the comparison.
    expected.replace(expected.find("{root}"), 6, root_.string());
    EXPECT_EQ(opened.error().text, expected);
  }
}

// Follows one directory from hidden to published, with a second writer failing on a taken name in
// between. The first preparation must come through that unharmed.
TEST_F(MutationArea, PublishedDirectoryIsCompleteOrAbsent) {
  auto preparing = prepare_mutation_directory(root_);
  ASSERT_TRUE(preparing) << preparing.error().display();
  ASSERT_TRUE(write_new_file(preparing->fd(), "before.yaml", "a"));
  // A snapshot is written once: a second write of the same name is refused.
  EXPECT_FALSE(write_new_file(preparing->fd(), "before.yaml", "b"));
  // The receipt is saved while the directory is still hidden, so it is already in place at the
  // moment the final name appears.
  ASSERT_TRUE(replace_receipt(preparing->fd(), "{\"phase\":\"prepared\"}"));
  // Until published, only the hidden directory exists.
  const std::vector<std::string> hidden = names(mutations());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with(".prepare-"));

  // The target is left empty on purpose. A plain POSIX rename may replace an empty directory, so
  // only a rename that refuses any existing name passes this check.
  fs::create_directory(mutations() / "taken");
  // This second preparation also runs the sweep while the first is still open; the first survives,
  // being both young and filled. The temporary object ends with this statement, and its destructor
  // removes its own hidden directory.
  auto refused = std::move(*prepare_mutation_directory(root_)).publish("taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::Io);
  EXPECT_TRUE(fs::is_empty(mutations() / "taken"));

  // Moving from `*preparing` satisfies the rvalue-only publish; after this, only the returned
  // handle is used.
  auto published = std::move(*preparing).publish("work-create-x");
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(names(mutations() / "work-create-x"), (std::vector<std::string>{"before.yaml", "receipt.json"}));
  EXPECT_EQ(read(mutations() / "work-create-x" / "receipt.json"), "{\"phase\":\"prepared\"}");
  // The handle was opened under the hidden name and still works, because a rename does not change
  // which directory an open descriptor refers to.
  ASSERT_TRUE(replace_receipt(published->get(), "{\"phase\":\"applied\"}"));
  EXPECT_EQ(read(mutations() / "work-create-x" / "receipt.json"), "{\"phase\":\"applied\"}");
  // The receipt's temporary file is gone once it replaced the receipt.
  EXPECT_EQ(names(mutations() / "work-create-x"), (std::vector<std::string>{"before.yaml", "receipt.json"}));
}

// A writer that fails before it publishes (a full disk, say) leaves no hidden
// directory; the next writer removes the empty ones a stopped writer left,
// but not one too young to be a leftover, nor one that holds anything.
TEST_F(MutationArea, AnUnpublishedHiddenDirectoryGoesWithItsWriter) {
  {
    // The inner scope ends without a publish, so the destructor has to remove the hidden directory
    // and the file in it before the names are listed.
    auto preparing = prepare_mutation_directory(root_);
    ASSERT_TRUE(preparing) << preparing.error().display();
    ASSERT_TRUE(write_new_file(preparing->fd(), "before.yaml", "a"));
  }
  EXPECT_TRUE(names(mutations()).empty());

  const int64_t now = static_cast<int64_t>(core::ulid::timestamp_ms(core::ulid::generate_now()));
  // An hour is 3600000 ms, sixty times the 60000 ms limit, so age alone would allow both this
  // directory and the filled one to go.
  const std::string stale = ".prepare-" + core::ulid::generate(now - 3600000);
  const std::string filled = ".prepare-" + core::ulid::generate(now - 3600000);
  // Stamped with the present, this one stays within the limit as long as the sweep runs less than
  // a minute later.
  const std::string young = ".prepare-" + core::ulid::generate(now);
  fs::create_directory(mutations() / stale);
  fs::create_directory(mutations() / filled);
  // One file is enough to keep the directory, since the sweep tries a removal that works only on
  // empty ones.
  write(mutations() / filled / "before.yaml", "a");
  fs::create_directory(mutations() / young);
  // The result is kept in a variable so that its own hidden directory outlives the checks below,
  // which look at the three planted names only.
  auto next = prepare_mutation_directory(root_);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_FALSE(fs::exists(mutations() / stale));
  EXPECT_TRUE(fs::exists(mutations() / filled / "before.yaml"));
  EXPECT_TRUE(fs::exists(mutations() / young));
}

// A withdrawn request's directory, renamed to its hidden name and never removed (its writer killed in
// between), goes whole with the next writer's prepare, snapshots and all, whatever its age; a name
// that only looks like one stays.
TEST_F(MutationArea, AWithdrawnDirectoryLeftByAKillGoesWithTheNextPrepare) {
  fs::create_directories(mutations());
  // The ULID is stamped with the present to show that age plays no part here: an empty `.prepare-`
  // directory of the same age would be left alone.
  const std::string withdrawn = std::string(kWithdrawnPrefix) + core::ulid::generate_now();
  fs::create_directory(mutations() / withdrawn);
  for (const char* file : {"receipt.json", "before.md", "after.md", "receipt-x.tmp"})
    write(mutations() / withdrawn / file, std::string(4096, 'x'));
  // The prefix matches but the rest is no ULID, so neither this directory nor the file in it may
  // be touched.
  const std::string other = std::string(kWithdrawnPrefix) + "not-a-ulid";
  fs::create_directory(mutations() / other);
  write(mutations() / other / "kept.txt", "a");
  {
    // The scope closes before the listing, so the new hidden directory is gone again and the
    // planted `other` must be the only name left.
    auto preparing = prepare_mutation_directory(root_);
    ASSERT_TRUE(preparing) << preparing.error().display();
  }
  EXPECT_EQ(names(mutations()), std::vector<std::string>{other});
  EXPECT_TRUE(fs::exists(mutations() / other / "kept.txt"));
}

// A directory an older writer made under its final name and left without its
// receipt goes with its files; one holding anything but files stays.
TEST_F(MutationArea, AnUnpublishedDirectoryOfFilesIsRemoved) {
  fs::create_directories(mutations() / "litter");
  write(mutations() / "litter" / "before.toml", "a");
  write(mutations() / "litter" / "receipt-x.tmp", "");
  // The nested directory is what makes `deep` refusable: the removal accepts regular files only
  // and does not descend.
  fs::create_directories(mutations() / "deep" / "inner");
  // remove_unpublished_directory takes a descriptor of the area, not a path, so the test opens one
  // itself; UniqueFd closes it at the end.
  platform::UniqueFd area(::open(mutations().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(area);
  ASSERT_TRUE(remove_unpublished_directory(area.get(), "litter"));
  EXPECT_FALSE(fs::exists(mutations() / "litter"));
  auto refused = remove_unpublished_directory(area.get(), "deep");
  ASSERT_FALSE(refused);
  // The message starts with the bare name that was passed in, as the function knows the area only
  // by its descriptor.
  EXPECT_EQ(refused.error().text, "deep: mutation recovery directory must be a real directory");
  EXPECT_TRUE(fs::exists(mutations() / "deep" / "inner"));
}

// Covers both sides of the limit: 64 bytes fit a bound of 64, 65 do not, and an empty file reads
// as an empty text and not as a failure.
TEST_F(MutationArea, RecoveryFilesAreReadWithinTheirBound) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t bound;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"exactly the bound", std::string(64, 'a'), 64, std::nullopt},
      {"one byte over", std::string(65, 'a'), 64, "invalid or oversized creation recovery file"},
      {"empty", "", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is used for each case; opening it for output truncates it, so nothing of a
    // longer earlier case remains.
    write(root_ / "file", c.bytes);
    auto read = read_bounded_recovery_file(root_ / "file", c.bound);
    if (!c.message) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(read.error().text, *c.message);
    }
  }
  fs::create_directory(root_ / "dir");
  // A directory gets the same words as an oversized file, because one check covers both the kind
  // and the size.
  EXPECT_EQ(read_bounded_recovery_file(root_ / "dir", 64).error().text,
            "invalid or oversized creation recovery file");
  // The last case left `file` empty and readable, so the target itself would pass; only the link
  // can be the cause of the refusal.
  fs::create_symlink(root_ / "file", root_ / "link");
  EXPECT_FALSE(read_bounded_recovery_file(root_ / "link", 64));
}

// Separates the three answers a reader can get: a text, no receipt, or a refusal. Only `request`
// is ever asked for, so a receipt under `other` must not be found.
TEST_F(MutationArea, ReceiptsAreReadOnlyFromRealDirectories) {
  // The two settings differ only in what a directory without `receipt.json` means; the file
  // messages keep their default, which the oversized case expects.
  constexpr ReceiptRead kFails{.not_directory = "not a real receipt directory"};
  constexpr ReceiptRead kAbsent{.not_directory = "not a real receipt directory",
                                .missing = MissingReceipt::Absent};
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& mutations);
    ReceiptRead read;
    std::optional<std::string> text;     // the receipt read
    std::optional<std::string> refusal;  // else the refusal; neither: no receipt
  };
  const Case cases[] = {
      {"a project that never wrote", [](const fs::path&) {}, kFails, std::nullopt, std::nullopt},
      {"another request's directory",
       [](const fs::path& m) {
         fs::create_directories(m / "other");
         write(m / "other" / "receipt.json", "{}");
       },
       kFails, std::nullopt, std::nullopt},
      {"the receipt",
       [](const fs::path& m) {
         fs::create_directories(m / "request");
         write(m / "request" / "receipt.json", "{\"phase\":\"prepared\"}");
       },
       kFails, "{\"phase\":\"prepared\"}", std::nullopt},
      {"a file in the directory's place",
       [](const fs::path& m) {
         fs::create_directories(m);
         write(m / "request", "{}");
       },
       kFails, std::nullopt, "not a real receipt directory"},
      {"a link in the directory's place",
       [](const fs::path& m) {
         fs::create_directories(m / "real");
         // A valid receipt lies behind the link, so a reader that followed it would return a text
         // instead of the expected refusal.
         write(m / "real" / "receipt.json", "{}");
         fs::create_directory_symlink(m / "real", m / "request");
       },
       kFails, std::nullopt, "not a real receipt directory"},
      {"a receipt over its bound",
       [](const fs::path& m) {
         fs::create_directories(m / "request");
         write(m / "request" / "receipt.json", std::string(65, ' '));
       },
       kFails, std::nullopt, "invalid or oversized creation recovery file"},
      {"a directory without its receipt, for a writer that counts it absent",
       [](const fs::path& m) { fs::create_directories(m / "request"); }, kAbsent, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole area puts each case back to a project that never wrote; a case that needs
    // directories creates them itself.
    fs::remove_all(mutations());
    c.arrange(mutations());
    auto read = read_mutation_receipt(root_, "request", 64, c.read);
    if (c.refusal) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, *c.refusal);
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    // Both sides are optionals, so this one comparison covers the cases without a receipt as well:
    // two empty ones are equal.
    EXPECT_EQ(*read, c.text);
  }
  // A reader makes nothing, and a writer that needs its receipt is told it is missing.
  fs::remove_all(mutations());
  ASSERT_TRUE(read_mutation_receipt(root_, "request", 64, kFails));
  EXPECT_FALSE(fs::exists(mutations()));
  // The directory now exists without its receipt. Under kFails that is an error, where the same
  // arrangement under kAbsent counted as no receipt in the table above.
  fs::create_directories(mutations() / "request");
  EXPECT_FALSE(read_mutation_receipt(root_, "request", 64, kFails));
}

// The organization change is not in the list, because it hashes the key without the project and so
// cannot share the others' hash.
TEST_F(MutationArea, EveryWriterHashesRequestKeysByOneRuleInItsOwnWords) {
  constexpr std::string_view kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const RequestWriter writers[] = {RequestWriter::WorkCreation, RequestWriter::Document, RequestWriter::Batch,
                                   RequestWriter::HostSave};
  // In order: empty, blank, one byte over the limit of 512, a low control character, DEL, and
  // U+0085 written as its two UTF-8 bytes, which a check of ASCII controls alone would let
  // through.
  const std::string broken[] = {"", "   ", std::string(513, 'k'), "key\x01", "key\x7f", "key\xc2\x85"};
  std::optional<std::string> shared;
  for (RequestWriter writer : writers) {
    SCOPED_TRACE(request_key_refusal(writer));
    // A key of exactly 512 bytes, the longest allowed, so the limit is tried from both sides
    // together with the 513 bytes above.
    auto named = request_hash(kProject, std::string(512, 'k'), writer);
    ASSERT_TRUE(named) << named.error().display();
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(named->size(), 64u);
    if (shared) {
      // The first writer only sets `shared`; the ones after it must arrive at the same hash, which
      // holds as long as the writer stays out of the hashed text.
      EXPECT_EQ(*named, *shared);
    }
    shared = *named;
    for (const std::string& key : broken) {
      auto refused = request_hash(kProject, key, writer);
      ASSERT_FALSE(refused) << key;
      EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(refused.error().text, request_key_refusal(writer));
    }
  }
  // The loop compares refusals with request_key_refusal itself and would follow any change of
  // wording, so the published texts are pinned here as literals.
  EXPECT_EQ(request_key_refusal(RequestWriter::WorkCreation),
            "request_key requires 1..512 bytes without control characters");
  EXPECT_EQ(request_key_refusal(RequestWriter::Document),
            "request key requires 1..512 bytes without controls");
  EXPECT_EQ(request_key_refusal(RequestWriter::Batch), "batch requires a bounded stable request key");
  EXPECT_EQ(request_key_refusal(RequestWriter::HostSave),
            "host request key requires 1..512 bytes without controls");
}

// The limit is inclusive, and the error must carry both numbers: 11 bytes against a bound of 10
// report 11 required and a budget of 10.
TEST_F(MutationArea, BoundCheckNamesRequiredAndBudget) {
  EXPECT_TRUE(check_recovery_bound(std::string(10, 'a'), 10));
  auto over = check_recovery_bound(std::string(11, 'a'), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, core::ErrorKind::BudgetExceeded);
  const auto* details = over.error().details<core::BudgetExceededDetails>();
  // The typed details come back as a pointer, so it is checked with ASSERT, which ends the test
  // before the lines below would dereference null.
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->required, 11u);
  EXPECT_EQ(details->budget, 10u);
}

}  // namespace
}  // namespace kiv::runtime::mutation
