/*
 * Runs the source checks on a scratch project with a real manifest and goal.md, but with a store
 * row and a patch built by hand. SetUp makes all four agree, and the tests then disturb one of
 * them at a time and compare the exact error text. Since the checks stop at the first failure, the
 * text also shows which comparison came first.
 */
#include "source/proposals/proposal_source.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/file_url.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::proposals {
namespace {

using core::Json;

// The fingerprint in SetUp is computed from this same text, so the file and the row agree until a
// test rewrites the file.
constexpr std::string_view kGoals = "# Ship {#g}\nSoon.\n";

// GoogleTest builds a new fixture for each test, so the tests may change the row, the patch and
// the files freely.
class ProposalSourceTest : public ::testing::Test {
 protected:
  // The row is filled before the patch, which copies its id, locator, fingerprint and
  // configuration.
  void SetUp() override {
    manifest_with("");
    path_ = dir_.write("goal.md", kGoals);
    // Must say the same as the manifest text in manifest_with, because load_proposal_source
    // computes the configuration from the parsed manifest and compares it with the one made from
    // this spec.
    manifest::SourceSpec spec{
        .domain = "goal", .role = "primary", .path = "goal.md", .adapter = "markdown-heading-v1"};
    source_ = store::records::Source{.id = testing::kSourceId,
                                     .project_id = testing::kProject,
                                     .domain = "goal",
                                     .role = "primary",
                                     .locator = *locator::file_url_for_path(path_),
                                     .format = "markdown",
                                     .adapter = "markdown-heading-v1",
                                     .revision = 3,
                                     .fingerprint = core::hash::sha256_fingerprint(kGoals),
                                     .freshness = core::SourceFreshness::Fresh,
                                     .config = indexer::mapping_config(spec, false)};
    patch_.version = 1;
    patch_.target.kind = core::EntityKind::Goal;
    patch_.target.meta = core::ProjectionMeta{.id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                                              .external_key = source_.locator + "#g",
                                              .revision = 1,
                                              .source_ref = {.source_id = source_.id,
                                                             .locator = source_.locator,
                                                             .source_revision = 3,
                                                             .source_fingerprint = source_.fingerprint,
                                                             .pointer = "#g"}};
    patch_.source_config = source_.config;
    patch_.intent = "retitle";
    patch_.changes = Json{{"title", "Ship now"}};
  }
  // The extra text lands after the last key of the [[sources]] table: a plain key line extends
  // that source, and a new [[sources]] header starts a second one.
  void manifest_with(std::string_view extra) {
    dir_.write(".kiv/project.toml",
               std::string("[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"goal\"\n"
                           "role = \"primary\"\npath = \"goal.md\"\n"
                           "adapter = \"markdown-heading-v1\"\n") +
                   std::string(extra));
  }
  std::string check_error() {
    // The fixed clock keeps request validation and the check time independent of the machine's
    // time.
    auto r = check_proposal_source_current(dir_.path(), source_, patch_, core::fixed_clock(1700000000000));
    return r ? "" : r.error().text;
  }

  testing::ScratchDir dir_;
  std::filesystem::path path_;
  store::records::Source source_;
  core::mutation::MutationPatch patch_;
};

TEST_F(ProposalSourceTest, CurrentSourcePassesTheGate) {
  auto check = check_proposal_source_current(dir_.path(), source_, patch_, core::fixed_clock(1700000000000));
  ASSERT_TRUE(check) << check.error().display();
  // checked_at is the fixed clock's value; the other fields come from the snapshot just read and
  // from the row.
  EXPECT_EQ(*check, (core::records::SourceCheck{.locator = source_.locator,
                                                .fingerprint = source_.fingerprint,
                                                .adapter = "markdown-heading-v1",
                                                .checked_at = 1700000000000}));
  EXPECT_EQ(core::codec::to_json(*check), (Json{{"locator", source_.locator},
                                                {"fingerprint", source_.fingerprint},
                                                {"adapter", "markdown-heading-v1"},
                                                {"checked_at", 1700000000000}}));
}

TEST_F(ProposalSourceTest, BindingFreshnessAndBytes) {
  const std::string binding = "proposal binding differs from the indexed source; create a new proposal";
  // The patch stays bound to revision 3, so this alone breaks the binding.
  source_.revision = 4;
  EXPECT_EQ(check_error(), binding);
  source_.freshness = core::SourceFreshness::Stale;
  EXPECT_EQ(check_error(), binding);  // the binding is compared before freshness
  // With the binding whole again, the staleness set above becomes the reported reason.
  source_.revision = 3;
  EXPECT_EQ(check_error(), "proposal source is stale; reindex before creating a replacement proposal");
  source_.freshness = core::SourceFreshness::Fresh;

  // 1 and 1.0 are different configurations.
  source_.config["adapter_options"] = Json{{"n", 1}};
  // The row holds the integer and the patch the floating-point number with all else equal, so the
  // refusal rests on json_equal telling the two apart.
  patch_.source_config["adapter_options"] = Json{{"n", 1.0}};
  EXPECT_EQ(check_error(), binding);
  // Puts both configurations back, so that the next step fails for the bytes alone.
  patch_.source_config = source_.config = indexer::mapping_config(
      {.domain = "goal", .role = "primary", .path = "goal.md", .adapter = "markdown-heading-v1"}, false);

  // Edited after indexing: the locator still matches, the bytes do not.
  dir_.write("goal.md", "# Ship {#g}\nLater.\n");
  // Passes because only the locator is held against the version read now, and a file URL does not
  // change with the contents.
  EXPECT_TRUE(match_proposal_source(dir_.path(), source_, patch_));
  // Row and patch still agree on the old fingerprint, so the refusal comes from the last
  // comparison, with the bytes read now.
  EXPECT_EQ(check_error(), "proposal source bytes changed; create a new proposal from current facts");
}

TEST_F(ProposalSourceTest, ManifestMappings) {
  // No manifest entry has this domain, so every spec is skipped and the count stays 0.
  source_.domain = "plan";
  EXPECT_EQ(load_proposal_source(dir_.path(), source_).error().text,
            "proposal source must have exactly one current manifest mapping; found 0");
  source_.domain = "goal";

  // Options are part of the mapping configuration: the locator still matches, but the
  // configurations differ, which is reported from inside the loop.
  manifest_with("options = { key_prefix = \"g\" }\n");
  EXPECT_EQ(load_proposal_source(dir_.path(), source_).error().text,
            "proposal source mapping or adapter configuration has changed");

  // A second mapping of the same file under another location text carries
  // another mapping key, so it can never equal the indexed configuration.
  manifest_with("\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\nlocator = \"" + source_.locator +
                "\"\nadapter = \"markdown-heading-v1\"\n");
  // The first mapping matches and is counted, then the second reaches the same locator with
  // another configuration; the call returns there, before the count could be reported as 2.
  EXPECT_EQ(load_proposal_source(dir_.path(), source_).error().text,
            "proposal source mapping or adapter configuration has changed");

  // With the first manifest back, the same row loads again, since nothing is kept from the failed
  // calls.
  manifest_with("");
  auto found = load_proposal_source(dir_.path(), source_);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->snapshot.bytes, kGoals);
  EXPECT_EQ(found->spec.path, "goal.md");
}

}  // namespace
}  // namespace kiv::source::proposals
