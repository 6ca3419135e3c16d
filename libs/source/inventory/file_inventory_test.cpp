/*
 * Builds inventories from small trees in scratch directories and checks the file map, the digest
 * and the refusals. Results of build_inventory go on to verify_inventory and diff_inventories,
 * which accept only an inventory whose digest matches its content. A test that fills or edits the
 * struct by hand therefore has to seal it again with inventory_digest, unless the broken seal is
 * its subject. Error texts are compared whole, so a new wording in the library needs the same
 * change here.
 */
#include "source/inventory/file_inventory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/hash.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::inventory {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(FileInventory, IncludePathsNormaliseOrAreRefused) {
  const std::string dots = "file inventory paths must be relative without dot or parent components";
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused with `error`
    std::string_view error = {};
  };
  // Doubled separators and inner "." parts vanish, so "ledger//./x" gives "ledger/x", while a
  // leading "./" is refused outright.
  for (const Case& c : std::initializer_list<Case>{
           {"ledger", "ledger"},
           {"ledger/", "ledger"},
           {"ledger//./x", "ledger/x"},
           {"./ledger", "", dots},
           {"/abs", "", dots},
           {"a/../b", "", dots},
           {"", "", "file inventory requires non-empty relative paths"},
           {"a\\b", "", "file inventory path must be UTF-8"},
           {"a\xFF", "", "file inventory path must be UTF-8"},
       }) {
    auto r = parse_inventory_path(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.out);
    }
  }
  // One byte past kMaxGlobBytes (256), the shortest glob refused for its length.
  const std::string long_glob(257, 'a');
  for (std::string_view bad : {std::string_view(""), std::string_view("/x"), std::string_view(long_glob)})
    EXPECT_EQ(compile_glob(bad).error().text, "file inventory exclude glob must be a short relative pattern");
  // Short and relative, so it is the unclosed bracket that fails; only the kind is compared here,
  // not the text.
  EXPECT_EQ(compile_glob("[a").error().kind, core::ErrorKind::InvalidInput);
}

TEST(FileInventory, WalksIncludesSkipsExcludedAndReservedNamesAndSealsADigest) {
  ScratchDir dir;
  dir.write("ledger/plan.md", "b\n");
  // The control byte and the quote in this name force escapes into the digest text that the golden
  // value below covers.
  dir.write("docs/a\x01\"q.md", "a");
  dir.write("docs/.git/config", "x");
  dir.write("docs/sub/.DS_Store", "x");
  dir.write("docs/skip.TMP", "x");
  dir.write(".kiv/intake/x.md", "x");
  // Five includes become four: the repeated "ledger" collapses and "docs/" loses its slash.
  // "missing" names nothing on disk, yet it stays listed and is no error.
  auto inv = build_inventory(dir.path(), {"ledger", "docs/", "ledger", "missing", ".kiv/intake"}, {"*.tmp"});
  ASSERT_TRUE(inv) << inv.error().text;
  EXPECT_EQ(inv->includes, (std::vector<std::string>{".kiv/intake", "docs", "ledger", "missing"}));
  // Of six files written, ledger/plan.md and the oddly named docs file remain. "*.tmp" also drops
  // skip.TMP, so globs ignore case.
  ASSERT_EQ(inv->files.size(), 2u);
  EXPECT_EQ(inv->files.at("ledger/plan.md"), core::hash::sha256_fingerprint("b\n"));

  // The digest text: compact, minimal escaping, lower-case \u00XX.
  auto golden = build_inventory(dir.path(), {"ledger", "docs"}, {"*.tmp"});
  ASSERT_TRUE(golden);
  // A fixed value pins the serialised form: other escaping, spacing or field order would change
  // it, and digests stored in earlier baselines would stop matching.
  EXPECT_EQ(golden->digest, "sha256:a3c6fb00970143a62a82eebd7b5ae60a74162546fef0b65538cf592625faab05");
  EXPECT_TRUE(verify_inventory(*golden));

  // A glob without a slash matches files inside directories too, and an inventory left with no
  // files is still a success.
  auto excluded = build_inventory(dir.path(), {"docs", "ledger"}, {"*.MD", "*.tmp"});
  ASSERT_TRUE(excluded);
  EXPECT_TRUE(excluded->files.empty());
}

TEST(FileInventory, LinksAndSpecialFilesFailTheWholeBuild) {
  ScratchDir dir;
  dir.write("ledger/plan.md", "x");
  // The target is a regular file within the same include, so the refusal is for being a link, not
  // for where it leads.
  fs::create_symlink(dir.path() / "ledger" / "plan.md", dir.path() / "ledger" / "alias.md");
  auto linked = build_inventory(dir.path(), {"ledger"}, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(linked.error().text, "file inventory refuses symbolic link ledger/alias.md");

  ScratchDir fifo_dir;
  // Writing a file first creates the directory d, which mkfifo needs.
  fifo_dir.write("d/keep", "");
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "d" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(build_inventory(fifo_dir.path(), {"d"}, {}).error().text,
            "file inventory requires regular files: d/pipe");

  EXPECT_EQ(build_inventory(dir.path(), {}, {}).error().text,
            "file inventory requires 1..64 includes and at most 64 excludes");
  EXPECT_EQ(build_inventory(dir.path() / "ledger" / "plan.md", {"x"}, {}).error().text,
            "file inventory project root must be a directory");
}

TEST(FileInventory, DiffListsTwelveChangesAndRefusesTamperingOrAnotherSelection) {
  ScratchDir dir;
  for (int i = 0; i < 20; ++i) dir.write(fmt::format("d/f{:02}", i), "old");
  auto baseline = build_inventory(dir.path(), {"d"}, {"*.bak", "*.tmp"});
  ASSERT_TRUE(baseline);
  auto same = diff_inventories(*baseline, *baseline);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->fresh);
  EXPECT_TRUE(same->changes.empty());

  // "new" is as long as "old", so only the content tells them apart. Thirteen changed, f19 missing
  // and g added make 15; twelve are listed and 3 omitted.
  for (int i = 0; i < 13; ++i) dir.write(fmt::format("d/f{:02}", i), "new");
  fs::remove(dir.path() / "d" / "f19");
  dir.write("d/g", "added");
  // The globs come in the other order than in the baseline; both lists are sorted, so the
  // selection counts as the same.
  auto current = build_inventory(dir.path(), {"d"}, {"*.tmp", "*.bak"});
  ASSERT_TRUE(current);
  auto diff = diff_inventories(*baseline, *current);
  ASSERT_TRUE(diff) << diff.error().text;
  EXPECT_FALSE(diff->fresh);
  EXPECT_EQ(diff->total_changes, 15u);
  EXPECT_EQ(diff->changes.size(), 12u);
  EXPECT_EQ(diff->omitted_changes, 3u);
  EXPECT_EQ(diff->changes.front(), (FileInventoryChange{"d/f00", ChangeKind::Changed}));

  FileInventory edited = *current;
  // The digest is left as it was, so it no longer fits the files.
  edited.files["d/g"] = core::hash::sha256_fingerprint("forged");
  const std::string tampered = "file inventory has an unsupported schema or invalid digest";
  EXPECT_EQ(diff_inventories(*baseline, edited).error().text, tampered);
  FileInventory v2 = *current;
  v2.schema_version = 2;
  // Sealed again, so that the schema number alone can cause the refusal.
  v2.digest = inventory_digest(v2);
  EXPECT_EQ(verify_inventory(v2).error().text, tampered);

  // No .bak file exists, so both globs lists select the same files; the diff is refused because
  // the lists themselves differ.
  auto other = build_inventory(dir.path(), {"d"}, {"*.tmp"});
  ASSERT_TRUE(other);
  EXPECT_EQ(diff_inventories(*baseline, *other).error().text,
            "file inventory selection policy changed; review and create a new baseline");
}

TEST(FileInventory, LongPathsAreCutForDisplay) {
  // With "d/" the path has 172 characters; it is cut to 157 plus "...", 160 in all.
  const std::string name(170, 'x');
  FileInventory a{.includes = {"d"}};
  a.digest = inventory_digest(a);
  FileInventory b = a;
  b.files["d/" + name] = core::hash::sha256_fingerprint("");
  // The copy still carries the digest of the empty inventory, which diff_inventories would refuse.
  b.digest = inventory_digest(b);
  auto diff = diff_inventories(a, b);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->changes.at(0).path, ("d/" + name).substr(0, 157) + "...");
  EXPECT_EQ(diff->changes.at(0).kind, ChangeKind::Added);
}

}  // namespace
}  // namespace kiv::source::inventory
