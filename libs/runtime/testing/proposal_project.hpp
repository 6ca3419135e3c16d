// A real project for the proposal, work-action and completion tests: the
// management ledger (goal G-1, work items W-1..W-4) with W-1 in progress, its
// store refreshed, a session working on W-1 with its claim, and the calls
// that create and review proposals at the project's current revision.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/mutation/proposals.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::testing {

// W-1 in progress, W-4 planned, beside the management ledger's W-2 and W-3.
inline constexpr std::string_view kInProgressWork =
    "  W-1: {title: One, status: in_progress, summary: Do one, acceptance: [It works], goals: [G-1]}\n"
    "  W-4: {title: Four, status: planned, acceptance: [Later]}\n";

class ProposalProject : public OrganizationProject {
 protected:
  void SetUp() override {
    write_ledger(kInProgressWork);
    session = start_session("W-1", true);
  }

  core::Result<proposal::ProposalApplyResponse> propose(const core::Json& changes,
                                                        const std::string& key = "W-1") {
    return proposal::propose_field_update(project.store, project.root(),
                                          {.session = std::nullopt,
                                           .changes = changes,
                                           .kind = core::EntityKind::WorkItem,
                                           .key = key,
                                           .intent = "Point the next step at the report",
                                           .expected_revision = revision()});
  }
  // A recorded field-update proposal's id, failing the test when none was made.
  std::string proposed() {
    auto made = propose(core::Json{{"next_action", "Review the report"}});
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->proposal.id : std::string();
  }

  core::Result<proposal::ProposalApplyResponse> review(const std::string& id, proposal::ReviewAction action,
                                                       std::string reason = "Checked the change",
                                                       std::optional<uint64_t> expected = std::nullopt) {
    return proposal::review_proposal(project.store, project.root(),
                                     {.proposal_id = id,
                                      .actor = "alice",
                                      .reason = std::move(reason),
                                      .expected_revision = expected ? *expected : revision(),
                                      .action = action});
  }

  store::mutation::MutationProposal stored(const std::string& id) {
    auto found = store::mutation::load_proposal(project.store, project_id, id);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : store::mutation::MutationProposal{};
  }

  // Marks the ledger's source stale, as a change seen but not yet indexed leaves it.
  void make_source_stale() {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    ASSERT_TRUE(sources && !sources->empty());
    ASSERT_TRUE(
        store::sources::set_source_freshness(project.store, sources->front(), core::SourceFreshness::Stale));
  }

  int64_t count_events() {
    return *project.store.connection.query_value<int64_t>("SELECT count(*) FROM events");
  }

  std::string session;
};

}  // namespace kiv::runtime::testing
