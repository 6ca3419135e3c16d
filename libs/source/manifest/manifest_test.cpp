/*
 * Checks manifest parsing, loading and root resolution, the adapter option records, and the way a
 * source entry reads from JSON text. The TOML strings go straight to parse_manifest, so the paths
 * they name need not exist; the loading and root tests use scratch directories. Many errors are
 * compared as whole strings, which makes their wording part of what is tested. The last test sends
 * accepted entries through three ways of reading, from text, from a JSON value and from screened
 * text, and expects equal records.
 */
#include "source/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "source/manifest/adapter_options.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::manifest {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ScratchDir;

// Starts and ends with a line break, so it can follow project settings or itself. Its last open
// table is the source entry, so text appended with a `[sources.options...]` header belongs to that
// entry.
constexpr std::string_view kSource = R"(
[[sources]]
domain = "ledger"
role = "primary"
path = "ledger/plan.md"
adapter = "markdown-ledger-v1"
)";

// `project` holds lines of the `[project]` table, and whatever follows belongs to the last header
// written. A top-level key therefore cannot be added after this text; cases that need one write
// out their own.
std::string manifest_with(std::string_view project, std::string_view sources = kSource) {
  return "[project]\n" + std::string(project) + "\n" + std::string(sources);
}

TEST(Manifest, TomlFormsThatReadAndThatDoNot) {
  const std::string schema = "source manifest does not match its schema";
  struct Case {
    std::string text;
    std::string error;  // empty: reads and validates
  };
  // TOML gives a key to the nearest header above it, so `version = 2` lands in the source entry
  // and is an unknown field there. The array forms check reading by position: `["n", "k"]` fills
  // name and external_key, `["n"]` is too short, and five elements for a source reach the rules,
  // where path and locator together are refused. In the last case `g.md` appears under two domains
  // and `./g.md` under one of them; the pairs of domain and location differ as text, so nothing is
  // a duplicate.
  const std::vector<Case> cases = {
      {manifest_with("name = \"kiv\""), ""},
      {manifest_with("name = \"kiv\"\nextra = 1"), schema},
      {manifest_with("name = \"kiv\"") + "\nversion = 2\n", schema},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"g.md\"\n"
                     "adapter = \"markdown-heading-v1\"\nbogus = 1\n"),
       schema},
      {manifest_with("name = \"kiv\"\ncontext_profile = {minimal = {}}"), ""},
      {manifest_with("name = \"kiv\"\ncontext_profile = {minimal = []}"), ""},
      {manifest_with("name = \"kiv\"\ncontext_profile = {minimal = true}"), schema},
      {manifest_with("name = \"kiv\"\ncontext_profile = {minimal = {}, standard = {}}"), schema},
      {manifest_with("name = \"kiv\"\ncontext_profile = \"Minimal\""), schema},
      {manifest_with("name = \"kiv\"\ncontext_profile = 2024-01-02"), schema},
      {manifest_with("name = \"kiv\"\nauthority_mode = \"source_first\""), ""},
      {manifest_with("name = \"kiv\"\nauthority_mode = \"other\""), schema},
      {manifest_with("name = \"kiv\"\nauthorized_roots = \"x\""), schema},
      {manifest_with("name = \"kiv\"\nauthorized_roots = [\"x\", 1]"), schema},
      {"project = [\"n\", \"k\"]\n" + std::string(kSource), ""},
      {"project = [\"n\"]\n" + std::string(kSource), schema},
      {"[project]\nname = \"kiv\"\n", schema},
      {"[project]\nname = \"kiv\"\n[sources]\ndomain = \"goal\"\n", schema},
      // Top-level keys come before the first table header.
      {"sources = [[\"ledger\", \"primary\", \"a.md\", \"git://main:a.md\", \"markdown-ledger-v1\"]]\n"
       "[project]\nname = \"kiv\"\n",
       "each source needs exactly one path or locator"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"g.md\"\n"
                     "adapter = \"markdown-heading-v1\"\noptions = \"x\"\n"),
       schema},
      {"[project\n", "invalid source manifest TOML"},
      {"[project]\nname = \"a\"\nname = \"b\"\n", "invalid source manifest TOML"},
      {"sources = []\n[project]\nname = \"kiv\"\n", "manifest needs a project name and at least one source"},
      {manifest_with("name = \"  \""), "manifest needs a project name and at least one source"},
      {manifest_with("name = \"kiv\"\nexternal_key = \" \""), "project external_key must not be empty"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"Goal\"\nrole = \"primary\"\npath = \"g.md\"\n"
                     "adapter = \"markdown-heading-v1\"\n"),
       "invalid source domain/role: Goal/primary; domain is one of goal, plan, rules, ledger, decisions and "
       "role "
       "is primary or supporting"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"g.md\"\n"
                     "adapter = \"csv-v1\"\n"),
       "source adapter csv-v1; the adapters are yaml-ledger-v1, yaml-workstream-ledger-v1, "
       "markdown-ledger-v1, "
       "markdown-heading-v1, markdown-rules-v1, markdown-directory-v1"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"\"\n"
                     "adapter = \"markdown-heading-v1\"\n"),
       "empty source path/locator"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"plan\"\nrole = \"supporting\"\npath = \"l.yaml\"\n"
                     "adapter = \"yaml-workstream-ledger-v1\"\n"),
       "workstream ledger must be a primary ledger source"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"l.md\"\n"
                     "adapter = \"markdown-ledger-v1\"\n[sources.options.field_map]\n"
                     "tags = \"labels\"\n"),
       "field_map selects a field not supported by the Markdown ledger"},
      {manifest_with("name = \"kiv\"", std::string(kSource) + std::string(kSource)),
       "duplicate source domain/location"},
      {manifest_with("name = \"kiv\"",
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"g.md\"\n"
                     "adapter = \"markdown-heading-v1\"\n[[sources]]\ndomain = \"plan\"\n"
                     "role = \"primary\"\npath = \"g.md\"\nadapter = \"markdown-heading-v1\"\n"
                     "[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"./g.md\"\n"
                     "adapter = \"markdown-heading-v1\"\n"),
       ""},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << "\n=> " << m.error().text;
    } else {
      ASSERT_FALSE(m) << c.text;
      // The adapter list in the expected text follows the order of kAdapters, and the domain list
      // follows the message in validate_rules; a change there must be made here too.
      EXPECT_EQ(m.error().text, c.error) << c.text;
    }
  }
}

TEST(Manifest, ValuesDefaultsAndTheValueForm) {
  // An unquoted TOML date reaches a text field as its text, so the name is the string
  // `2024-01-02`.
  auto m =
      parse_manifest("[project]\nname = 2024-01-02\ncontext_profile = \"minimal\"\n" + std::string(kSource));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->project.name, "2024-01-02");
  EXPECT_EQ(m->project.context_profile, ContextProfile::Minimal);
  EXPECT_EQ(m->sources.at(0).options, Json::object());
  // Absent optionals are written as null, and the default authority mode and roots are written
  // out; context_profile appears because minimal is not its default.
  EXPECT_EQ(
      core::codec::to_json(*m),
      Json::parse(R"({"project":{"name":"2024-01-02","external_key":null,"authority_mode":"source_first",
                "authorized_roots":[],"context_profile":"minimal"},
                "sources":[{"domain":"ledger","role":"primary","path":"ledger/plan.md","locator":null,
                "adapter":"markdown-ledger-v1","options":{}}]})"));

  auto positional = parse_manifest("project = [\"n\", \"k\"]\n" + std::string(kSource));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->project.name, "n");
  EXPECT_EQ(positional->project.external_key, "k");
  // The default profile is omitted on writing, unlike the other defaults.
  EXPECT_FALSE(core::codec::to_json(*positional).at("project").contains("context_profile"));
}

TEST(Manifest, OrdinaryPolicyNeedsALedgerAndTheMinimalProfile) {
  const std::string policy =
      "[sources.options.ordinary_work_policy]\nversion = 1\npolicy_id = \"p\"\nauthorized_by = \"Ann\"\n"
      "authorized_at = 1700000000000\nreason = \"office work\"\nwork_items = [\"W-1\"]\n";
  const std::string text = std::string(kSource) + policy;
  const std::string refusal =
      "ordinary policy is scoped to a ledger and requires explicit context_profile = minimal; configured "
      "rules "
      "still apply";
  // The domain is right here, so the refusal comes from the profile, which defaults to standard.
  EXPECT_EQ(parse_manifest(manifest_with("name = \"kiv\"", text)).error().text, refusal);
  auto minimal = parse_manifest(manifest_with("name = \"kiv\"\ncontext_profile = \"minimal\"", text));
  EXPECT_TRUE(minimal) << minimal.error().text;
  // Here authorized_at is a TOML date-time where the accepted text has an integer. The mapping
  // parser refuses it with its own message, before validate_rules looks at the scope of the
  // policy.
  const std::string dated = std::string(kSource) +
                            "[sources.options.ordinary_work_policy]\nversion = 1\npolicy_id = \"p\"\n"
                            "authorized_by = \"Ann\"\nauthorized_at = 2024-01-02T00:00:00Z\nreason = \"r\"\n"
                            "work_items = [\"W-1\"]\n";
  EXPECT_EQ(
      parse_manifest(manifest_with("name = \"kiv\"\ncontext_profile = \"minimal\"", dated)).error().text,
      "ledger options require field_map and/or status_map string tables");
}

TEST(Manifest, LoadingReadsAtMost64KiBFromInsideTheRoot) {
  ScratchDir dir;
  const std::string base = manifest_with("name = \"kiv\"");
  // The filler is a TOML comment, so size alone decides. `#` and the final line break take two
  // bytes, hence the `- 2`: base + 1 + (65536 - base - 2) + 1 = 65536, exactly the cap.
  const std::string padded = base + "#" + std::string(kManifestReadCap - base.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), kManifestReadCap);
  dir.write(".kiv/project.toml", padded);
  auto loaded = load_manifest(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  // One more line break makes 65537 bytes of still valid TOML, so the refusal is for the size.
  dir.write(".kiv/project.toml", padded + "\n");
  EXPECT_EQ(load_manifest(dir.path()).error().text, "source exceeds 65536 byte read cap");

  ScratchDir outside;
  const auto elsewhere = outside.write("project.toml", base);
  // The old file must go first, since create_symlink fails on an existing name. The link leads to
  // a valid manifest, so its place outside the root is the one reason left to refuse it.
  fs::remove(dir.path() / ".kiv" / "project.toml");
  fs::create_symlink(elsewhere, dir.path() / ".kiv" / "project.toml");
  auto escaped = load_manifest(dir.path());
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(escaped.error().text, "manifest escapes project root");

  ScratchDir empty;
  EXPECT_EQ(load_manifest(empty.path()).error().kind, core::ErrorKind::SourceUnavailable);
}

TEST(Manifest, AuthorizedRootsAreCanonicalSortedAndIncludeTheRoot) {
  ScratchDir dir;
  dir.write("b/keep", "");
  dir.write("a/keep", "");
  dir.write("file.txt", "");
  // Four entries and the implied root make five paths: the root is named again by its absolute
  // path and `a` is spelled two ways. Canonicalising, sorting and dropping repeats leaves three.
  ProjectConfig config{.name = "kiv", .authorized_roots = {"b", dir.path().native(), "a", "./a"}};
  auto roots = resolve_authorized_roots(config, dir.path());
  ASSERT_TRUE(roots) << roots.error().text;
  EXPECT_EQ(*roots, (std::vector<fs::path>{dir.path(), dir.path() / "a", dir.path() / "b"}));
  // An existing file passes canonicalising and then fails as not a directory; the missing name
  // below fails earlier, as Io.
  config.authorized_roots = {"file.txt"};
  EXPECT_EQ(resolve_authorized_roots(config, dir.path()).error().text, "authorized root must be a directory");
  config.authorized_roots = {"missing"};
  EXPECT_EQ(resolve_authorized_roots(config, dir.path()).error().kind, core::ErrorKind::Io);
}

TEST(Manifest, MinimalProfileNeedsEverySourceConfiguredSo) {
  const Json minimal = {{"context_profile", "minimal"}};
  EXPECT_FALSE(is_minimal_context_profile({}));
  EXPECT_TRUE(is_minimal_context_profile({minimal, minimal}));
  EXPECT_FALSE(is_minimal_context_profile({minimal, Json::object()}));
}

TEST(AdapterOptions, RecordsReadFromTheOptionsTable) {
  SourceSpec spec{.domain = "decisions", .role = "primary", .adapter = "markdown-directory-v1"};
  EXPECT_TRUE(load_directory_options(spec)->recursive);
  spec.options = {{"recursive", false}};
  EXPECT_FALSE(load_directory_options(spec)->recursive);
  spec.options = {{"recursive", "false"}};
  EXPECT_TRUE(load_directory_options(spec).error().text.starts_with("directory options: "));
  // The bad option value is still in place; the domain is reported because it is checked first.
  spec.domain = "plan";
  EXPECT_EQ(load_directory_options(spec).error().text, "directory adapter requires decisions domain");

  SourceSpec md{.domain = "goal", .role = "primary", .adapter = "markdown-heading-v1"};
  EXPECT_EQ(*load_markdown_options(md), MarkdownOptions{});
  md.options = {{"status", "ready"}, {"colour", "red"}};
  auto refused = load_markdown_options(md);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Markdown options: ")) << refused.error().text;
  EXPECT_NE(refused.error().text.find("colour"), std::string::npos);
  EXPECT_NE(refused.error().text.find("key_prefix"), std::string::npos);
  // Two faults at once, a number for a text field and an unknown key. The message must name
  // `alpha`, which sorts before `status` although it is written after it.
  md.options = {{"status", 1}, {"alpha", "x"}};
  EXPECT_NE(load_markdown_options(md).error().text.find("alpha"), std::string::npos);
}

// An entry copied into a plan as JSON: its options are read into TOML values.
TEST(SourceSpecText, OptionsAreTomlValues) {
  // Left without its closing brace so that cases can go on from it. It gives neither path nor
  // locator, which the record accepts: the exactly-one rule belongs to validate_manifest. Its 62
  // characters and the 11 added in `tail` put the options value at column 74, from which the
  // columns in the messages can be counted.
  constexpr std::string_view kHead = R"({"domain":"ledger","role":"primary","adapter":"yaml-ledger-v1")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads, with `options`
    Json options = Json::object();
  };
  const std::string tail = std::string(kHead) + R"(,"options":)";
  // The reported column is the last character of the offending part. In `{"k":null}` the brace is
  // column 74 and null takes 79 to 82, hence 82; 9223372036854775808 has 19 digits, 79 to 97,
  // hence 97. The array form may stop at five elements, since options can be left out, but not at
  // four.
  const Case cases[] = {
      {std::string(kHead) + "}", ""},
      {tail + R"({"s":"x","i":-9223372036854775808,"u":9223372036854775807,"f":1.5,"g":2.0,
                  "b":true,"a":[1,[2]],"t":{"k":"v"}}})",
       "", Json::parse(R"({"s":"x","i":-9223372036854775808,"u":9223372036854775807,"f":1.5,"g":2.0,
                  "b":true,"a":[1,[2]],"t":{"k":"v"}})")},
      {tail + R"({"k":1,"k":{"n":2}}})", "", Json{{"k", {{"n", 2}}}}},
      {tail + R"({"k":null}})", "invalid type: null, expected any valid TOML value at line 1 column 82"},
      {tail + R"({"a":[1,null]}})", "invalid type: null, expected any valid TOML value at line 1 column 85"},
      {tail + R"({"k":9223372036854775808}})", "u64 value was too large at line 1 column 97"},
      {tail + R"({"t":{"k":18446744073709551615}}})", "u64 value was too large at line 1 column 103"},
      {tail + "null}", "invalid type: null, expected a map at line 1 column 77"},
      {tail + "[]}", "invalid type: sequence, expected a map at line 1 column 74"},
      {R"(["ledger","primary",null,"L","yaml-ledger-v1"])", ""},
      {R"(["ledger","primary",null,"L","yaml-ledger-v1",{"k":null}])",
       "invalid type: null, expected any valid TOML value at line 1 column 55"},
      {R"(["ledger","primary",null,"yaml-ledger-v1"])",
       "invalid length 4, expected struct SourceSpec with 6 elements at line 1 column 42"},
      {std::string(kHead) + R"(,"path":null,"path":null})", "duplicate field `path` at line 1 column 81"},
      {std::string(kHead) + R"(,"extra":{}})",
       "unknown field `extra`, expected one of `domain`, `role`, `path`, `locator`, `adapter`, `options` at "
       "line 1 column 70"},
  };
  // Accepts all text, so a refusal by the screened reader has to come from the reading itself.
  struct AnyText : core::codec::TextScreen {
    bool clean_key(std::string_view) override { return true; }
    bool clean_text(std::string_view) override { return true; }
    bool clean_value(const Json&) override { return true; }
  } screen;
  // Needed beside the equality checks, because JSON numbers compare by value and a signed 1 equals
  // an unsigned 1. flatten brings nested values, such as those in `a` and `t`, to one level.
  auto signed_integers = [](const SourceSpec& spec) {
    const Json leaves = spec.options.flatten();
    for (const Json& leaf : leaves)
      if (leaf.is_number_unsigned()) return false;
    return true;
  };
  for (const Case& c : cases) {
    auto spec = core::codec::read_text<SourceSpec>(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(spec ? std::string("(read)") : spec.error().text, c.error) << c.text;
      EXPECT_FALSE(core::codec::read_screened_text<SourceSpec>(c.text, screen)) << c.text;
      continue;
    }
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().text;
    EXPECT_EQ(spec->options, c.options) << c.text;
    EXPECT_TRUE(signed_integers(*spec)) << c.text;
    // The value form reads the same, and the written form reads back equal, the short way too.
    auto from_value = core::codec::read<SourceSpec>(Json::parse(c.text));
    ASSERT_TRUE(from_value) << c.text;
    EXPECT_EQ(*from_value, *spec) << c.text;
    // Json::parse stores non-negative integers as unsigned, so this shows that the value form
    // converts them.
    EXPECT_TRUE(signed_integers(*from_value)) << c.text;
    const std::string written = core::codec::to_text(*spec);
    EXPECT_EQ(core::codec::read_text<SourceSpec>(written), *spec) << c.text;
    auto screened = core::codec::read_screened_text<SourceSpec>(written, screen);
    ASSERT_TRUE(screened) << written;
    EXPECT_EQ(*screened, *spec) << c.text;
    EXPECT_TRUE(signed_integers(*screened)) << c.text;
  }

  // The value form names a null as the unit value, as it does for every field.
  Json value = Json::parse(tail + R"({"a":[null]}})");
  // A value has no place in a text, so these messages carry no line or column.
  EXPECT_EQ(core::codec::read<SourceSpec>(value).error().text,
            "invalid type: unit value, expected any valid TOML value");
  // One above the signed 64-bit maximum; the `u` makes the literal unsigned so that it can be
  // held.
  value["options"] = Json{{"k", 9223372036854775808u}};
  EXPECT_EQ(core::codec::read<SourceSpec>(value).error().text, "u64 value was too large");
  value["options"] = 5;
  EXPECT_EQ(core::codec::read<SourceSpec>(value).error().text, "invalid type: integer `5`, expected a map");
}

}  // namespace
}  // namespace kiv::source::manifest
