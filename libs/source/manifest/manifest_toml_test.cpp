/*
 * Checks the TOML writer from both sides: manifests are written, parsed back and compared, and one
 * small manifest is compared byte for byte. The JSON and pretty forms of the same records are
 * checked alongside, because they treat absent members and key order differently from the TOML. A
 * last table of cases covers text and options that cannot be written, down to the exact error
 * message.
 */
#include "source/manifest/manifest_toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/toml/document.hpp"

namespace kiv::source::manifest {
namespace {

using core::Json;

// The smallest source used here: `locator` stays unset and `options` keeps its default, which the
// JSON form shows as an empty object.
SourceSpec plan_source() {
  return {.domain = "plan", .role = "primary", .path = "PLAN.md", .adapter = "markdown-heading-v1"};
}

// The text read back as the manifest reader reads it, without the rules (a
// manifest without sources is written, but no manifest reader accepts it).
core::Result<Manifest> read_back(const std::string& text) {
  KIV_TRY_ASSIGN(Json document, core::toml::parse_document(text));
  return core::codec::read<Manifest>(document);
}

TEST(ManifestToml, EveryShapeReadsBackEqualAndWritesTheSameBytesAgain) {
  // Picked for values that are easy to lose on the way: escaped quotes, a key with a space that
  // must be quoted, a line break, non-ASCII text, the largest signed 64-bit integer, a string that
  // looks like a date, and an array mixing numbers with a nested table. `path` is unset, so the
  // locator is written alone.
  SourceSpec ledger{.domain = "ledger",
                    .role = "primary",
                    .locator = "git://main:ledger/work ledger.yaml",
                    .adapter = "yaml-ledger-v1",
                    .options = Json::parse(R"({"field_map":{"title":"task \"name\"","a b":"c=d"},
                        "status_map":{"pending":"planned"},"limits":[1,-2,{"deep":{"x":true}}],
                        "ratio":0.1,"big":9223372036854775807,"when":"2024-01-02","note":"line\nbreak 台账"})")};
  struct Case {
    std::string name;
    Manifest manifest;
  };
  const std::vector<Case> cases = {
      {"standard, path", {.project = {.name = "kiv"}, .sources = {plan_source()}}},
      {"minimal with key and roots",
       {.project = {.name = "工作 \"x\"",
                    .external_key = "K-1",
                    .authorized_roots = {"../shared", "/abs/dir"},
                    .context_profile = ContextProfile::Minimal},
        .sources = {plan_source(), ledger}}},
      {"locator and nested options", {.project = {.name = "n"}, .sources = {ledger}}},
      {"no sources", {.project = {.name = "empty", .external_key = "e"}, .sources = {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = manifest_to_toml(c.manifest);
    // Stops the test before `*text` is read from a failed result; the same holds for `back` below.
    ASSERT_TRUE(text) << text.error().display();
    auto back = read_back(*text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << *text;
    EXPECT_EQ(*back, c.manifest) << *text;
    // Equal records alone would not show that the text is stable, so the manifest that was read
    // back is written again and its bytes compared.
    EXPECT_EQ(*manifest_to_toml(*back), *text);

    const bool standard = c.manifest.project.context_profile == ContextProfile::Standard;
    const Json value = core::codec::to_json(c.manifest);
    const std::string pretty = core::codec::to_pretty_text(c.manifest);
    // Both sides are booleans: the key must be missing exactly when the profile is standard. The
    // JSON and pretty forms below follow the same rule.
    EXPECT_EQ(text->find("context_profile") == std::string::npos, standard);
    EXPECT_EQ(value.at("project").contains("context_profile"), !standard);
    EXPECT_EQ(pretty.find("context_profile") == std::string::npos, standard);
    EXPECT_EQ(value, core::codec::to_json(c.manifest));
    // An absent key is left out of the TOML but appears as null in the JSON and pretty forms. Two
    // of the four cases have no external key and reach this block.
    if (!c.manifest.project.external_key) {
      EXPECT_EQ(text->find("external_key"), std::string::npos);
      EXPECT_TRUE(value.at("project").at("external_key").is_null());
      EXPECT_NE(pretty.find("\"external_key\": null"), std::string::npos);
    }
    EXPECT_TRUE(value.at("sources").is_array());
  }
}

TEST(ManifestToml, TheLayoutOfASimpleManifest) {
  Manifest m{.project = {.name = "kiv"}, .sources = {plan_source()}};
  m.sources[0].options = Json{{"status_map", {{"done", "completed"}}}};
  // An empty list of roots is still written, while the unset locator and the standard profile
  // leave no line. The blank line before `[[sources]]` is part of the expected bytes.
  EXPECT_EQ(*manifest_to_toml(m),
            "[project]\n"
            "name = \"kiv\"\n"
            "authority_mode = \"source_first\"\n"
            "authorized_roots = []\n"
            "\n[[sources]]\n"
            "domain = \"plan\"\n"
            "role = \"primary\"\n"
            "path = \"PLAN.md\"\n"
            "adapter = \"markdown-heading-v1\"\n"
            "options = { status_map = { done = \"completed\" } }\n");
}

// The compact JSON lists its keys alphabetically, from adapter to role, while the pretty text
// follows the record, from domain to options.
TEST(ManifestToml, SourceSpecFormsKeepTheirMemberOrders) {
  const SourceSpec spec = plan_source();
  EXPECT_EQ(core::json::compact(core::codec::to_json(spec)),
            R"({"adapter":"markdown-heading-v1","domain":"plan","locator":null,"options":{},)"
            R"("path":"PLAN.md","role":"primary"})");
  const std::string pretty = core::codec::to_pretty_text(spec);
  std::vector<size_t> at;
  for (const char* key : {"\"domain\"", "\"role\"", "\"path\"", "\"locator\"", "\"adapter\"", "\"options\""})
    at.push_back(pretty.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << pretty;
  // The first quote in the text must open "domain", so no other quoted key comes before it.
  EXPECT_EQ(at.front(), pretty.find('"'));
}

TEST(ManifestToml, TextsThatHaveNoTomlFormAreRefused) {
  struct Case {
    Manifest manifest;
    std::string error;
  };
  SourceSpec bad_path = plan_source();
  // The byte 0xff cannot occur in UTF-8. The root "\xc3" further down fails for another reason: it
  // is a lead byte without its continuation byte.
  bad_path.path = "bad\xff.md";
  SourceSpec null_option = plan_source();
  // The null sits one level down, so the expected message names y, the key that holds it, and not
  // x.
  null_option.options = Json{{"x", {{"y", nullptr}}}};
  const std::vector<Case> cases = {
      {{.project = {.name = "n"}, .sources = {bad_path}}, "path contains invalid UTF-8 characters"},
      {{.project = {.name = "n", .authorized_roots = {"\xc3"}}, .sources = {plan_source()}},
       "path contains invalid UTF-8 characters"},
      {{.project = {.name = "n\xff"}, .sources = {plan_source()}},
       "manifest text contains invalid UTF-8 characters"},
      {{.project = {.name = "n"}, .sources = {null_option}}, "manifest option y has no TOML value"},
  };
  for (const Case& c : cases) {
    auto text = manifest_to_toml(c.manifest);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(text.error().text, c.error);
  }
}

}  // namespace
}  // namespace kiv::source::manifest
