/*
 * Pins how `kiv source` and `kiv search` lines become records. Each test passes a whole argument
 * line, command name included, to read_line and compares the fields of the record it returns.
 * Source records are taken out with held<T>, which names the alternative the line should select,
 * while search fills a single record that is read directly.
 */
#include "kiv/source_command.hpp"

#include <gtest/gtest.h>

#include "kiv/search_command.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli {
namespace {

using namespace cli::testing::line_reading;

TEST(SourceRecord, ReadAndWindowDefaults) {
  auto show = read_line(read_source_command, {"source", "show", "R"});
  const auto& s = held<SourceRead>(show.record);
  EXPECT_EQ(s.reference, "R");
  EXPECT_FALSE(s.content);
  EXPECT_EQ(s.max_bytes, 65536u);
  // Optionals test as booleans, so one expectation covers four absent fields: a value left out
  // stays empty instead of becoming 0 or an empty string.
  EXPECT_FALSE(s.source_revision || s.fingerprint || s.start_line || s.end_line);

  auto ranged =
      read_line(read_source_command, {"source", "show", "R", "--content", "--start-line", "3", "--end-line",
                                      "9", "--source-revision", "2", "--fingerprint", "F"});
  const auto& r = held<SourceRead>(ranged.record);
  EXPECT_TRUE(r.content);
  EXPECT_EQ(r.start_line, 3u);
  EXPECT_EQ(r.end_line, 9u);
  EXPECT_EQ(r.source_revision, 2u);
  EXPECT_EQ(r.fingerprint, "F");

  // The cursor stays raw text at this stage: `{}` is accepted here, and without an upper bound,
  // which `source changes` would demand.
  auto history = read_line(read_source_command, {"source", "history", "R", "--cursor", "{}"});
  const auto& h = held<SourceHistoryArgs>(history.record);
  EXPECT_EQ(h.reference, "R");
  EXPECT_EQ(h.window.after_revision, 0u);
  EXPECT_EQ(h.window.cursor, "{}");
  EXPECT_EQ(h.window.limit, 20u);

  // With no options the window starts after revision 0, has no upper bound and takes a limit of
  // 20.
  auto changes = read_line(read_source_command, {"source", "changes"});
  const auto& c = held<ChangesArgs>(changes.record);
  EXPECT_EQ(c.after_revision, 0u);
  EXPECT_FALSE(c.through_revision || c.cursor);
  EXPECT_EQ(c.limit, 20u);
}

TEST(SourceRecord, InventoryRelocateConfigureAndReindex) {
  // Repeated options add up in the order typed, so b stays ahead, and a comma does not split a
  // value: two --include options give two entries, not three.
  auto inventory =
      read_line(read_source_command, {"source", "inventory", "--include", "b", "--include", "a,c",
                                      "--exclude-glob", "*.tmp", "--baseline", "base.json"});
  const auto& i = held<SourceInventoryArgs>(inventory.record);
  EXPECT_EQ(i.includes, (std::vector<std::string>{"b", "a,c"}));
  EXPECT_EQ(i.exclude_globs, (std::vector<std::string>{"*.tmp"}));
  EXPECT_EQ(i.baseline, "base.json");

  // The lower-case ULID must come out equal to kUlid, so both spellings name the same source.
  auto preview =
      read_line(read_source_command, {"source", "relocate", "--source", kLowerUlid, "--to", "new.md"});
  const auto& p = held<RelocateArgs>(preview.record);
  EXPECT_EQ(p.source, kUlid);
  EXPECT_EQ(p.to, "new.md");
  EXPECT_FALSE(p.accept);
  EXPECT_FALSE(p.expected_preview);

  auto accept = read_line(read_source_command, {"source", "relocate", "--source", kUlid, "--to", "new.md",
                                                "--accept", "--expected-preview", "sha256:AB"});
  EXPECT_TRUE(held<RelocateArgs>(accept.record).accept);
  EXPECT_EQ(held<RelocateArgs>(accept.record).expected_preview, "sha256:AB");

  auto configure = read_line(read_source_command, {"source", "configure", "--manifest", "m.toml"});
  EXPECT_EQ(held<SourceConfigureArgs>(configure.record).manifest, "m.toml");
  EXPECT_FALSE(held<SourceConfigureArgs>(configure.record).accept);

  // Short strings such as `abc` pass, so the reader does not check a fingerprint's form.
  auto status = read_line(read_source_command, {"source", "configure-status", "abc"});
  EXPECT_EQ(held<SourceConfigureStatusArgs>(status.record).preview_fingerprint, "abc");
  auto recover = read_line(read_source_command, {"source", "relocate-recover", "fp"});
  EXPECT_EQ(held<RelocateRecoverArgs>(recover.record).fingerprint, "fp");
  auto reindex = read_line(read_source_command, {"source", "reindex"});
  EXPECT_FALSE(held<SourceReindexArgs>(reindex.record).force);
}

TEST(SearchRecord, DefaultsAndValues) {
  // The limit defaults to 10 here, not to the 20 of the history windows.
  auto bare = read_line(read_search_args, {"search"});
  EXPECT_FALSE(bare.record.text || bare.record.kind || bare.record.status || bare.record.work_item_key);
  EXPECT_EQ(bare.record.limit, 10u);
  EXPECT_FALSE(bare.record.cached);

  auto full = read_line(read_search_args, {"search", "two words", "--type", "work", "--status", "blocked",
                                           "--work", "W-1", "--limit", "100", "--cached"});
  EXPECT_EQ(full.record.text, "two words");
  EXPECT_EQ(full.record.kind, "work");  // the handler maps it to work_item
  EXPECT_EQ(full.record.status, "blocked");
  EXPECT_EQ(full.record.work_item_key, "W-1");
  EXPECT_EQ(full.record.limit, 100u);
  EXPECT_TRUE(full.record.cached);
}

}  // namespace
}  // namespace kiv::cli
