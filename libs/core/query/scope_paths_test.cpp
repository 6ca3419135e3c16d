/*
 * Tests path form, scope matching, literal file lists and rule verdicts, largely through tables
 * whose rows give an input and the exact answer expected. Error and reason texts are compared word
 * for word, so rewording one in the code under test breaks these tests. Scopes are exercised both
 * from their text and compiled beforehand, and the two ways must agree.
 */
#include "core/query/scope_paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace kiv::core::query {
namespace {

using query::path_scope_matches;

TEST(ProjectRelativePath, Table) {
  // Empty and "." segments and a trailing '/' are accepted because matching normalizes them away.
  // A ".." segment is refused wherever it stands, but "..a" is an ordinary name.
  const std::pair<const char*, bool> cases[] = {
      {"src/a.txt", true}, {"a//b", true},  {"./a", true},     {"dir/", true},
      {"..a/b", true},     {"", false},     {"/etc/x", false}, {"a\\b", false},
      {"c:x", false},      {"../x", false}, {"a/../b", false}, {"a/..", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(query::is_project_relative_path(path), ok) << path;
}

TEST(PathScope, MatchesAsGlobWithDirectoryScopes) {
  const std::vector<std::string> deep{"src/a/b.txt"};
  EXPECT_TRUE(*path_scope_matches("src/", deep));
  // Without the trailing '/', "src" is a pattern for that one path and does not reach below it.
  EXPECT_FALSE(*path_scope_matches("src", deep));
  EXPECT_TRUE(*path_scope_matches("src", {"src"}));
  // A single "*" stays within one segment, so it cannot cover "a/b.txt".
  EXPECT_FALSE(*path_scope_matches("src/*.txt", deep));
  EXPECT_TRUE(*path_scope_matches("src/*.txt", {"src/b.txt"}));
  // "**" may stand for no segment at all, so the file directly under src matches too.
  EXPECT_TRUE(*path_scope_matches("src/**/b.txt", {"src/b.txt"}));
  EXPECT_TRUE(*path_scope_matches("src/**/b.txt", deep));
  EXPECT_TRUE(*path_scope_matches("./src//a/", {"src/./a/x"}));
  EXPECT_TRUE(*path_scope_matches("src/**/", deep));
  EXPECT_TRUE(*path_scope_matches("**/", deep));
  EXPECT_FALSE(*path_scope_matches("SRC/", deep));
  // An empty list is known to hold nothing, so the answer is a plain false and not an error.
  EXPECT_FALSE(*path_scope_matches("src/", {}));
  // One matching path is enough; "x" lies outside both folders.
  EXPECT_TRUE(*path_scope_matches("{docs,src}/", {"x", "src/q"}));
  // A scope naming the project root covers every path.
  EXPECT_TRUE(*path_scope_matches("./", deep));
  // Paths are matched as normalized, whether or not they come so.
  for (const std::string path :
       {"src/a/b.txt", "src/./a/b.txt", "src//a/b.txt", "./src/a/b.txt", "src/a/b.txt/"}) {
    // The last spelling ends in '/', which normalizing removes, so it still matches the file scope
    // and "*.txt" below.
    EXPECT_TRUE(*path_scope_matches("src/a/", {path})) << path;
    EXPECT_TRUE(*path_scope_matches("src/a/b.txt", {path})) << path;
    EXPECT_TRUE(*path_scope_matches("**/*.txt", {path})) << path;
    EXPECT_FALSE(*path_scope_matches("src/b/", {path})) << path;
  }
}

TEST(PathScope, Errors) {
  const std::string form = "path scope and context must use project-relative forward-slash paths";
  EXPECT_EQ(path_scope_matches("../x", {"a"}).error(), form);
  // Here the scope is sound and the path is at fault; the same text serves for both.
  EXPECT_EQ(path_scope_matches("src/", {"/etc/passwd"}).error(), form);
  EXPECT_EQ(path_scope_matches("src\\a", {"a"}).error(), form);
  // A well-formed path whose glob does not compile gets the glob's own message after a prefix.
  EXPECT_EQ(path_scope_matches("src/[ab", {"a"}).error(), "invalid path scope: unclosed character class");
}

// A scope compiled once answers every path list as the scope's text does, a fault in the list before one in
// the scope.
TEST(PathScope, CompiledOnceAnswersAsItsText) {
  // The last list has a path that several scopes match followed by one that is malformed, which
  // shows that the error wins over the match.
  const std::vector<std::vector<std::string>> lists = {
      {}, {"src/a.go"}, {"docs/x.md", "src/b/c.go"}, {"/etc/passwd"}, {"src/a.go", "../up"}};
  for (const char* scope : {"src/", "src/*.go", "src/**", "../x", "src/[ab", "{docs,src}/**/c.go"}) {
    const query::PathScope compiled = query::PathScope::compile(scope);
    for (const auto& paths : lists) {
      SCOPED_TRACE(::testing::Message() << scope << " " << ::testing::PrintToString(paths));
      // Compares the whole expected value, so both the answers and the error texts have to agree.
      EXPECT_EQ(compiled.matches(paths), path_scope_matches(scope, paths));
    }
  }
}

TEST(RelativePaths, LiteralListsOnly) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(query::parse_relative_paths(std::nullopt));
  EXPECT_EQ(*query::parse_relative_paths(V{"b", "a", "b"}), (V{"a", "b"}));
  // An empty list gives an empty result, unlike the missing list above, which gives none.
  EXPECT_TRUE(query::parse_relative_paths(V{})->empty());
  // Each refused entry is named with what it is, so that a reason can say what to write instead.
  const std::pair<const char*, std::string_view> bad[] = {{"a/", "names a folder"},
                                                          {"*.md", "is a pattern"},
                                                          {"x{y", "is a pattern"},
                                                          {"src/**", "is a pattern"},
                                                          {"  ", "is blank"},
                                                          {"/etc/x", "is not a project-relative path"},
                                                          {"../x", "is not a project-relative path"},
                                                          {"a/../../b", "is not a project-relative path"}};
  for (const auto& [entry, what] : bad) {
    EXPECT_FALSE(query::parse_relative_paths(V{"ok", entry})) << entry;
    // The good entry in front shows that the scan goes on past it, and the pattern behind shows
    // that the first refused entry is the one reported.
    const auto unknown = query::first_unknown_path(V{"ok", entry, "later/*"});
    ASSERT_TRUE(unknown) << entry;
    EXPECT_EQ(unknown->entry, entry);
    EXPECT_EQ(unknown->what, what) << entry;
  }
  EXPECT_FALSE(query::first_unknown_path(V{"src/a.go", "b"}));
  // A list first_unknown_path passes reads as parse_relative_paths reads it.
  for (const V& files : {V{}, V{"b", "a", "b"}, V{"src/a.go", "b", "src/a.go", "a"}})
    EXPECT_EQ(query::sorted_file_paths(files), *query::parse_relative_paths(files));
}

// Severity is set by default so that it adds no reason of its own; a case about missing severity
// passes nullopt.
Rule rule_with(std::optional<Scope> scope, std::optional<Severity> severity = Severity::Hard) {
  Rule r;
  r.scope = std::move(scope);
  r.severity = severity;
  return r;
}

TEST(RuleApplicability, Table) {
  using A = RuleApplicability;
  // Each member is absent here, which means unknown, so only a project scope of "*" can match in
  // this context.
  RuleScopeContext none;
  // Filled by position. Paths and tags have the same type, as do the three keys, so reordering the
  // struct's members would still compile and silently change what these cases test.
  RuleScopeContext ctx{"proj", std::vector<std::string>{"src/a.txt"}, std::vector<std::string>{"x"}, "W-1",
                       "agent"};
  struct Case {
    Rule rule;
    SourceFreshness freshness;
    RuleScopeContext context;
    A expected;
    std::vector<std::string> reasons;
  };
  // The rows for tag "y" show what a non-match depends on: it stays NotApplicable without a
  // severity but turns Unknown once the source is Stale. The blank agent value is reported as such
  // although the agent is known.
  const Case cases[] = {
      {rule_with(Scope{ScopeKind::Project, "*"}), SourceFreshness::Fresh, none, A::Applicable, {}},
      {rule_with(Scope{ScopeKind::Project, "p"}),
       SourceFreshness::Fresh,
       none,
       A::Unknown,
       {"project context is unknown"}},
      {rule_with(Scope{ScopeKind::Project, "proj"}), SourceFreshness::Fresh, ctx, A::Applicable, {}},
      {rule_with(Scope{ScopeKind::Tag, "y"}), SourceFreshness::Fresh, ctx, A::NotApplicable, {}},
      {rule_with(Scope{ScopeKind::Tag, "y"}),
       SourceFreshness::Stale,
       ctx,
       A::Unknown,
       {"rule source is Stale"}},
      {rule_with(Scope{ScopeKind::Tag, "x"}, std::nullopt),
       SourceFreshness::Fresh,
       ctx,
       A::Unknown,
       {"rule severity is unknown"}},
      {rule_with(Scope{ScopeKind::Tag, "y"}, std::nullopt),
       SourceFreshness::Fresh,
       ctx,
       A::NotApplicable,
       {"rule severity is unknown"}},
      {rule_with(Scope{ScopeKind::Path, "src/"}), SourceFreshness::Fresh, ctx, A::Applicable, {}},
      {rule_with(Scope{ScopeKind::Path, "../x"}),
       SourceFreshness::Fresh,
       ctx,
       A::Unknown,
       {"path scope and context must use project-relative forward-slash paths"}},
      {rule_with(Scope{ScopeKind::Path, "src/"}),
       SourceFreshness::Fresh,
       none,
       A::Unknown,
       {"path context is unknown"}},
      {rule_with(Scope{ScopeKind::WorkItem, "W-1"}),
       SourceFreshness::Unavailable,
       ctx,
       A::Unknown,
       {"rule source is Unavailable"}},
      {rule_with(Scope{ScopeKind::WorkItem, "W-2"}),
       SourceFreshness::Fresh,
       none,
       A::Unknown,
       {"work item context is unknown"}},
      {rule_with(Scope{ScopeKind::Agent, "agent"}), SourceFreshness::Fresh, ctx, A::Applicable, {}},
      {rule_with(Scope{ScopeKind::Agent, " "}),
       SourceFreshness::Fresh,
       ctx,
       A::Unknown,
       {"rule scope value is empty"}},
      {rule_with(std::nullopt), SourceFreshness::Fresh, ctx, A::Unknown, {"rule scope is unknown"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = query::assess_rule_applicability(cases[i].rule, cases[i].freshness, cases[i].context);
    EXPECT_EQ(r.applicability, cases[i].expected) << i;
    EXPECT_EQ(r.reasons, cases[i].reasons) << i;
  }
}

// Where the work's paths are patterns or folders, a path scope that none of them can meet does not apply to
// it, as one that no listed file matches does not; one that some can meet stays unknown, and so does every
// path scope while an entry cannot be compared.
TEST(RuleApplicability, PathPatternsThatCannotMeetAScope) {
  using A = RuleApplicability;
  const auto with_paths = [](std::vector<std::string> entries) {
    // paths stays unset on purpose, since judge_rule looks at path_reach only when the path list
    // is unknown.
    RuleScopeContext context;
    context.path_reach = path_reach(entries);
    return context;
  };
  struct Case {
    std::string_view scope;
    std::vector<std::string> entries;
    SourceFreshness freshness;
    A expected;
    std::vector<std::string> reasons;
  };
  const std::vector<std::string> unknown = {"path context is unknown"};
  const Case cases[] = {
      {"docs/**", {"src/api/**"}, SourceFreshness::Fresh, A::NotApplicable, {}},
      {"docs/", {"src/api/**", "src/db/"}, SourceFreshness::Fresh, A::NotApplicable, {}},
      {"src/**/*.md", {"src/api/*.go"}, SourceFreshness::Fresh, A::NotApplicable, {}},
      {"docs/**", {"src/api/**"}, SourceFreshness::Stale, A::Unknown, {"rule source is Stale"}},
      {"src/api/**", {"src/**"}, SourceFreshness::Fresh, A::Unknown, unknown},
      {"src/", {"docs/**", "src/a.go"}, SourceFreshness::Fresh, A::Unknown, unknown},
      {"**/*.go", {"src/api/"}, SourceFreshness::Fresh, A::Unknown, unknown},
      // Entries that cannot be compared, and a scope at fault, tell nothing.
      {"docs/**", {"src/api/**", " "}, SourceFreshness::Fresh, A::Unknown, unknown},
      {"docs/**", {"/abs/**"}, SourceFreshness::Fresh, A::Unknown, unknown},
      {"../docs/**", {"src/**"}, SourceFreshness::Fresh, A::Unknown, unknown},
      {"docs/[", {"src/**"}, SourceFreshness::Fresh, A::Unknown, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", c.scope, fmt::join(c.entries, ", ")));
    const Rule rule = rule_with(Scope{ScopeKind::Path, std::string(c.scope)});
    const RuleScopeContext context = with_paths(c.entries);
    const PathScope compiled = PathScope::compile(c.scope);
    // Runs each row once with judge_rule compiling the scope itself and once with it handed in;
    // the verdicts must be the same. The cast gives both list elements one type, which the braced
    // list needs.
    for (const PathScope* precompiled : {static_cast<const PathScope*>(nullptr), &compiled}) {
      const RuleVerdict verdict = judge_rule(rule, c.freshness, context, precompiled);
      EXPECT_EQ(verdict.applicability, c.expected);
      EXPECT_EQ(verdict.reasons, c.reasons);
    }
  }
  // No list and an empty list both give an empty reach, which judge_rule treats as an unknown path
  // context.
  EXPECT_TRUE(path_reach(std::nullopt).empty());
  EXPECT_TRUE(path_reach(std::vector<std::string>{}).empty());
}

TEST(RuleApplicability, UnresolvedEntriesAreSortedReasons) {
  Rule r = rule_with(Scope{ScopeKind::Project, "*"});
  // The scope matches everything and the source is fresh, so the unresolved entries alone make the
  // verdict Unknown. The repeated "zeta" must come out once.
  r.unresolved = {"zeta", "alpha", "zeta"};
  auto a = query::assess_rule_applicability(r, SourceFreshness::Fresh, {});
  EXPECT_EQ(a.applicability, RuleApplicability::Unknown);
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
}  // namespace kiv::core::query
