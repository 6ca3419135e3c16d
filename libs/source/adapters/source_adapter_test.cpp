/*
 * Exercises the adapter table through its public functions, from lookup to projection. The first
 * test compares each id with its cap, format and refusal texts, the second resolves a real file in
 * a scratch directory, and the third parses a rules document and passes the catalog to a counting
 * store function. The count shows whether the store was reached at all.
 */
#include "source/adapters/source_adapter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::adapters {
namespace {

TEST(SourceAdapters, SelectionCapsAndRefusals) {
  struct Case {
    std::string_view id;
    size_t cap;
    std::string_view format;
  };
  // The caps are written out as byte counts, 4194304 being 4 * 1024 * 1024 and 2097152 half of
  // that, so a changed cap constant fails here.
  for (const Case& c :
       {Case{"yaml-ledger-v1", 4194304, "yaml"}, Case{"yaml-workstream-ledger-v1", 4194304, "yaml"},
        Case{"markdown-ledger-v1", 2097152, "markdown"}, Case{"markdown-heading-v1", 2097152, "markdown"},
        Case{"markdown-rules-v1", 2097152, "markdown"}, Case{"markdown-directory-v1", 2097152, "markdown"}}) {
    auto adapter = adapter_for_id(c.id);
    ASSERT_TRUE(adapter) << c.id;
    EXPECT_EQ((*adapter)->id(), c.id);
    EXPECT_EQ(*adapter_read_cap(c.id), c.cap);
    EXPECT_EQ((*adapter)->format(), c.format);
    EXPECT_EQ((*adapter)->write({}).error().text, std::string(c.id) + " is read-only");
    EXPECT_EQ((*adapter)->write({}).error().kind, core::ErrorKind::MutationUnsupported);
    EXPECT_EQ((*adapter)->apply({}).error().text, std::string(c.id) + " cannot apply source changes");
  }
  // Lookup neither folds case nor falls back to another version, and an empty id matches no row.
  // The display form puts a prefix for the kind before the message, whereas text is the bare
  // message.
  for (std::string_view id : {"YAML-LEDGER-V1", "yaml-ledger-v2", ""}) {
    auto unknown = adapter_for_id(id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, core::ErrorKind::Unsupported);
    EXPECT_EQ(unknown.error().display(), "operation is not implemented: source adapter " + std::string(id));
    EXPECT_EQ(adapter_read_cap(id).error().text, "source adapter " + std::string(id));
  }
}

TEST(SourceAdapters, SingleFileLocations) {
  testing::ScratchDir dir;
  auto file = dir.write("ledger/plan.md", "# Plan\n");
  manifest::Manifest m{.project = {.name = "kiv"}};
  manifest::SourceSpec spec = testing::spec("plan", "markdown-heading-v1");
  spec.path = "ledger/plan.md";
  const SourceAdapter* heading = *adapter_for_id("markdown-heading-v1");
  auto found = heading->resolve_locations(dir.path(), m, spec);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(heading->location_key(found->front()), file.string());
  EXPECT_EQ(location_key(locator::GitLocator{"main", "ledger/plan.md"}), "ledger/plan.md");

  spec.path = "../outside.md";
  EXPECT_FALSE(heading->resolve_locations(dir.path(), m, spec));
  // The same spec without a path gets a different refusal from each adapter: the file resolver
  // reports the missing locator, while the directory one stops at the domain.
  spec.path.reset();
  EXPECT_EQ(heading->resolve_locations(dir.path(), m, spec).error().text, "missing locator");
  EXPECT_EQ((*adapter_for_id("markdown-directory-v1"))->resolve_locations(dir.path(), m, spec).error().text,
            "directory adapter requires decisions domain");
}

TEST(SourceAdapters, ParseDispatchesAndProjectionScreensFirst) {
  const SourceAdapter* rules = *adapter_for_id("markdown-rules-v1");
  auto catalog = rules->parse(testing::file_snapshot("# Be kind\n"), testing::context(),
                              testing::spec("rules", "markdown-rules-v1"));
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(catalog->rules.size(), 1u);

  int projected = 0;
  StoreProjection store = [&](std::string_view fingerprint, const auto& review,
                              const core::Catalog& c) -> core::Status {
    ++projected;
    EXPECT_EQ(fingerprint, testing::file_snapshot("# Be kind\n").fingerprint);
    EXPECT_FALSE(review);
    EXPECT_EQ(c, *catalog);
    return {};
  };
  EXPECT_TRUE(rules->project(store, testing::file_snapshot("# Be kind\n"), *catalog));
  EXPECT_EQ(projected, 1);
  // The catalog is the one accepted just before, so the refusal comes from the snapshot's text
  // alone, and a count still at 1 proves that the store was not called.
  auto refused = rules->project(store, testing::file_snapshot("# Keys\nAKIAIOSFODNN7EXAMPLE\n"), *catalog);
  ASSERT_FALSE(refused);
  EXPECT_EQ(projected, 1);
}

}  // namespace
}  // namespace kiv::source::adapters
