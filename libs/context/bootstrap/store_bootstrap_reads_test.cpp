/*
 * Builds bootstraps over a store-backed test project and checks that each one is bound to the
 * workstream of its work item.
 */
#include "context/bootstrap/store_bootstrap_reads.hpp"

#include <gtest/gtest.h>

#include "context/testing/store_project.hpp"

namespace kiv::context::bootstrap {
namespace {

TEST(StoreBootstrap, WorkstreamBootstrapReadsThroughTheBoundary) {
  testing::StoreProject project;
  project.write_workstream_project();
  auto built = build_bootstrap(project.store, project.root(), {"a", std::nullopt, std::nullopt, 5000},
                               store_snapshot_reads);
  // Stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_TRUE(built->context.work);
  EXPECT_EQ(built->context.work->external_key, "a");
  ASSERT_TRUE(built->workstream_identity);
  const budget::WorkstreamBinding& binding = *built->workstream_identity;
  EXPECT_EQ(binding.workstream_id, testing::kDocsWorkstream);
  EXPECT_EQ(binding.authority_version, 1u);
  // Zero is the field's default, so any other value shows that an ownership revision was filled
  // in.
  EXPECT_NE(binding.ownership_revision, 0u);
  EXPECT_EQ(binding.reader_binding.size(), 64u);

  // The same facts read again bind the same workstream context.
  auto again = build_bootstrap(project.store, project.root(), {"a", std::nullopt, std::nullopt, 5000},
                               store_snapshot_reads);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->workstream_identity, built->workstream_identity);
  // The hashes would differ if anything that varies from one build to the next went into them.
  EXPECT_EQ(again->context_hash, built->context_hash);

  // A second work item of the same project must land in the other workstream, which shows that the
  // binding follows the item and not the project.
  auto other = build_bootstrap(project.store, project.root(), {"b", std::nullopt, std::nullopt, 5000},
                               store_snapshot_reads);
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(other->workstream_identity);
  EXPECT_EQ(other->workstream_identity->workstream_id, testing::kCoreWorkstream);
}

}  // namespace
}  // namespace kiv::context::bootstrap
