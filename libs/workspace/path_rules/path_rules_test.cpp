/*
 * Table-driven tests that pin the project path rule, the single-component name rule, their exact
 * message texts and the coverage of `track` entries. A refusal has one of two reasons: a `.git` or
 * `.kiv` component gets the private wording, and a shape that breaks the rule gets the wording
 * about paths or names. The messages are compared whole, so a change of wording in the rules has
 * to be made here too.
 */
#include "workspace/path_rules/path_rules.hpp"

#include <gtest/gtest.h>

namespace kiv::workspace::path_rules {
namespace {

constexpr std::string_view kPrivate = "names a Git history or KIV runtime that never leaves a machine";
constexpr std::string_view kOutside = "is not a project-relative path inside the project root";

// Components are compared whole, so `a/.gitignore` passes while `a/.git/config` does not. The NUL
// case gives its length of 3, because a plain literal would end at the NUL and test only `a`.
TEST(WorkspacePathRule, AcceptsProjectPathsAndNamesEachRefusal) {
  struct Case {
    std::string_view path;
    std::string_view breach;  // empty: accepted
  } cases[] = {
      {"a/.gitignore", ""},
      {"A/.GIT/x", ""},
      {".env", ""},
      {"notes/a.md", ""},
      {"a/.git/config", kPrivate},
      {".kiv/state.db", kPrivate},
      {".git", kPrivate},
      {"a//b", kOutside},
      {"a/", kOutside},
      {"/a", kOutside},
      {"a\\b", kOutside},
      {"c:x", kOutside},
      {"./a", kOutside},
      {"a/../b", kOutside},
      {"", kOutside},
      {std::string_view("a\0b", 3), kOutside},
  };
  for (const Case& c : cases) {
    auto checked = check_workspace_path(c.path);
    EXPECT_EQ(is_workspace_path(c.path), c.breach.empty()) << c.path;
    if (c.breach.empty()) {
      EXPECT_TRUE(checked) << c.path;
      continue;
    }
    // Fatal, because the lines below read `error()`, which needs a refusal.
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().kind, core::ErrorKind::RuleViolation);
    EXPECT_EQ(checked.error().text, "workspace path " + quoted(c.path) + " " + std::string(c.breach));
  }
}

TEST(WorkspacePathRule, QuotesThePathInMessages) {
  auto checked = check_workspace_path("a\\\"b");
  ASSERT_FALSE(checked);
  // The input is the four characters a, backslash, quote, b; the message doubles the backslash and
  // puts one before the quote.
  EXPECT_EQ(checked.error().text, "workspace path \"a\\\\\\\"b\" " + std::string(kOutside));
}

TEST(WorkspaceNameRule, AcceptsSingleComponentsOnly) {
  struct Case {
    std::string_view name;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {".env", ""},
      {"host-1", ""},
      {".kiv", "workspace name \".kiv\" names a Git history or KIV runtime that never leaves a machine"},
      {".git", "workspace name \".git\" names a Git history or KIV runtime that never leaves a machine"},
      {"", "workspace name \"\" is not a single path component"},
      {"..", "workspace name \"..\" is not a single path component"},
      {"a/b", "workspace name \"a/b\" is not a single path component"},
      {"a:b", "workspace name \"a:b\" is not a single path component"},
  };
  for (const Case& c : cases) {
    auto checked = check_workspace_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text, c.message);
  }
}

// Coverage goes by whole segments: `notes` covers `notes/a.md` but not `notesx/a.md`, and the
// entry `docs/a.md` does not cover its parent `docs`.
TEST(TrackCoverage, CoversEntriesAndWhatLiesBelowThem) {
  std::vector<std::string> track = {"notes", "docs/a.md"};
  EXPECT_TRUE(track_covers(track, "notes"));
  EXPECT_TRUE(track_covers(track, "notes/a.md"));
  EXPECT_TRUE(track_covers(track, "docs/a.md"));
  EXPECT_FALSE(track_covers(track, "notesx/a.md"));
  EXPECT_FALSE(track_covers(track, "docs"));
  EXPECT_FALSE(track_covers(track, ".codex/hooks.json"));
}

}  // namespace
}  // namespace kiv::workspace::path_rules
