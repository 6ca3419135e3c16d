#include "kiv/mutation/mutation_handlers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kiv/testing/captured_output.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/organization_change/organization_change.hpp"

namespace kiv::cli::inline mutation {
namespace {

namespace organization = runtime::organization_change;

// The text an organization change's answer prints, as status and recover print it.
std::string organization_text(const organization::OrganizationOutcome& outcome) {
  GlobalOptions globals;
  testing::CapturedOutput out;
  Frame frame{globals, out};
  (void)print_answer(frame, kOrganizationWords, printed_answer(outcome));
  return out.text();
}

// Each answer names the change's outcome, as its JSON's status does, not its receipt's phase: a recover
// that withdrew the request, or stopped it for review, left a prepared receipt behind.
TEST(OrganizationAnswer, TheTextNamesTheOutcome) {
  using runtime::mutation::kPhaseCompleted;
  using runtime::mutation::kPhasePrepared;
  struct Case {
    const char* name;
    std::string_view phase;
    bool withdrawn = false;
    std::optional<std::string> review;
    bool in_progress = false;
    const char* text;
  };
  const Case cases[] = {
      {"completed", kPhaseCompleted, false, std::nullopt, false, "Organization: completed\n"},
      {"pending", kPhasePrepared, false, std::nullopt, false, "Organization: prepared\n"},
      {"withdrawn", kPhasePrepared, true, std::nullopt, false, "Organization: withdrawn\n"},
      {"stopped for review", kPhasePrepared, false, "inspect work.yaml", false,
       "Organization: requires_review\n"},
      {"being written", kPhasePrepared, false, std::nullopt, true, "Organization: in_progress\n"},
  };
  for (const Case& c : cases) {
    organization::OrganizationOutcome outcome;
    outcome.receipt.phase = std::string(c.phase);
    outcome.receipt.plan.request.request_key = "o-1";
    outcome.withdrawn = c.withdrawn;
    outcome.review = c.review;
    outcome.in_progress = c.in_progress;
    if (c.withdrawn) outcome.completion = core::fail(core::Error::source_conflict("withdrawn"));
    EXPECT_EQ(organization_text(outcome), c.text) << c.name;
  }
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
