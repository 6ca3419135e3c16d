/*
 * Turns command lines of `source` and `search` into argument records and checks the fields that
 * come back. Each case passes the words as a user would type them, names the record type it
 * expects and compares fields. A bare command pins the defaults, and a second one with options
 * shows that the given values replace them. The cases look at the record alone, so what a handler
 * later makes of a value is outside them.
 */
#include "kiv/sources/source_command.hpp"

#include <gtest/gtest.h>

#include "kiv/catalog/search_command.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli::inline sources {
namespace {

using namespace cli::testing::line_reading;

// Changing a default, such as the 65536 byte limit or the page limit of 20, changes what a bare
// command does and must be matched here.
TEST(SourceRecord, ReadAndWindowDefaults) {
  const auto s = routed_record<SourceRead>({"source", "show", "R"});
  EXPECT_EQ(s.reference, "R");
  EXPECT_FALSE(s.content);
  EXPECT_EQ(s.max_bytes, 65536u);
  // One expectation covers four fields: it fails as soon as one of them is set.
  EXPECT_FALSE(s.source_revision || s.fingerprint || s.start_line || s.end_line);

  const auto r =
      routed_record<SourceRead>({"source", "show", "R", "--content", "--start-line", "3", "--end-line", "9",
                                 "--source-revision", "2", "--fingerprint", "F"});
  EXPECT_TRUE(r.content);
  EXPECT_EQ(r.start_line, 3u);
  EXPECT_EQ(r.end_line, 9u);
  EXPECT_EQ(r.source_revision, 2u);
  EXPECT_EQ(r.fingerprint, "F");

  // The cursor is compared as the text that was typed.
  const auto h = routed_record<SourceHistoryArgs>({"source", "history", "R", "--cursor", "{}"});
  EXPECT_EQ(h.reference, "R");
  EXPECT_EQ(h.window.after_revision, 0u);
  EXPECT_EQ(h.window.cursor, "{}");
  EXPECT_EQ(h.window.limit, 20u);

  const auto c = routed_record<ChangesArgs>({"source", "changes"});
  EXPECT_EQ(c.after_revision, 0u);
  EXPECT_FALSE(c.through_revision || c.cursor);
  EXPECT_EQ(c.limit, 20u);
}

TEST(SourceRecord, InventoryRelocateConfigureAndReindex) {
  // Repeating --include adds a value and keeps the typed order. A comma does not split, so "a,c"
  // stays one entry.
  const auto i =
      routed_record<SourceInventoryArgs>({"source", "inventory", "--include", "b", "--include", "a,c",
                                          "--exclude-glob", "*.tmp", "--baseline", "base.json"});
  EXPECT_EQ(i.includes, (std::vector<std::string>{"b", "a,c"}));
  EXPECT_EQ(i.exclude_globs, (std::vector<std::string>{"*.tmp"}));
  EXPECT_EQ(i.baseline, "base.json");

  // The source goes in as kLowerUlid and is read back as kUlid, so the ID is already normalized in
  // the record.
  const auto p =
      routed_record<RelocateArgs>({"source", "relocate", "--source", kLowerUlid, "--to", "new.md"});
  EXPECT_EQ(p.source, kUlid);
  EXPECT_EQ(p.to, "new.md");
  EXPECT_FALSE(p.accept);
  EXPECT_FALSE(p.expected_preview);

  const auto accept = routed_record<RelocateArgs>({"source", "relocate", "--source", kUlid, "--to", "new.md",
                                                   "--accept", "--expected-preview", "sha256:AB"});
  EXPECT_TRUE(accept.accept);
  EXPECT_EQ(accept.expected_preview, "sha256:AB");

  const auto configure = routed_record<SourceConfigureArgs>({"source", "configure", "--manifest", "m.toml"});
  EXPECT_EQ(configure.manifest, "m.toml");
  EXPECT_FALSE(configure.accept);

  const auto status = routed_record<SourceConfigureStatusArgs>({"source", "configure-status", "abc"});
  EXPECT_EQ(status.preview_fingerprint, "abc");
  const auto recover = routed_record<RelocateRecoverArgs>({"source", "relocate-recover", "fp"});
  EXPECT_EQ(recover.fingerprint, "fp");
  const auto reindex = routed_record<SourceReindexArgs>({"source", "reindex"});
  EXPECT_FALSE(reindex.force);
}

TEST(SearchRecord, DefaultsAndValues) {
  const auto bare = testing::routed_record<SearchArgs>({"search"});
  EXPECT_FALSE(bare.text || bare.kind || bare.status || bare.work_item_key);
  EXPECT_EQ(bare.limit, 10u);
  EXPECT_FALSE(bare.cached);

  // "two words" is a single argument and stays one search text.
  const auto full =
      testing::routed_record<SearchArgs>({"search", "two words", "--type", "work", "--status", "blocked",
                                          "--work", "W-1", "--limit", "100", "--cached"});
  EXPECT_EQ(full.text, "two words");
  EXPECT_EQ(full.kind, "work");  // the handler maps it to work_item
  EXPECT_EQ(full.status, "blocked");
  EXPECT_EQ(full.work_item_key, "W-1");
  EXPECT_EQ(full.limit, 100u);
  EXPECT_TRUE(full.cached);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
