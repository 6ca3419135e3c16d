#include "runtime/onboarding/decision_folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv::runtime::onboarding {
namespace {

TEST(DecisionFolders, NamesThatLookLikeDecisionRecords) {
  struct Case {
    std::string_view name;
    bool record;
  };
  const Case cases[] = {
      {"0001-use-kotlin.md", true},
      {"001_cache.md", true},
      {"0042.md", true},
      {"ADR-7-queues.md", true},
      {"adr_cache.markdown", true},
      {"adr12.md", true},
      {"01-intro.md", false},
      {"adr.md", false},
      {"adrift.md", false},
      {"2024-05-01-standup.md", false},
      {"20240501-use-x.md", true},
      {"overview.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_decision_name(c.name), c.record) << c.name;
}

TEST(DecisionFolders, HeadsThatDeclareAStatus) {
  struct Case {
    std::string_view head;
    bool record;
  };
  const Case cases[] = {
      {"---\ntitle: Use Postgres\nstatus: accepted\n---\n# Use Postgres\n", true},
      {"---\nmeta:\n  status: draft\n---\n# Guide\n", false},
      {"# Switch to Kotlin\n\n- Status: accepted\n", true},
      {"# Cache\r\n\r\n* **Status:** proposed\r\n", true},
      {"# Cache\n\n**Status**: proposed\n", true},
      {"# 缓存\n\n状态：已接受\n", true},
      {"# Use REST\n\n## Status\n\nAccepted\n", true},
      {"# Use REST\n\n### Status:\n\nAccepted\n", true},
      // Header lines count in the first section only, as the decision reader takes them.
      {"# API\n\n## Responses\n\nStatus: 200 when found\n", false},
      {"# Module structure\n\nThe status of each module is shown in the table.\n", false},
      {"#Status\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_decision_text(c.head), c.record) << c.head;
}

}  // namespace
}  // namespace kiv::runtime::onboarding
