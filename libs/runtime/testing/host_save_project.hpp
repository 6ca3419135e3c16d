// A real project for the host save tests: the management ledger with W-1
// ready and the draft W-5, its store refreshed, and host save requests made
// against the ledger source as it is indexed now.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {

inline constexpr std::string_view kHostSaveWork =
    "  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], goals: [G-1]}\n"
    "  W-5: {title: Five, status: draft, acceptance: [Later], next_action: Plan it, goals: [G-1]}\n";

class HostSaveProject : public OrganizationProject {
 protected:
  // The minimal profile, so that activating a draft needs no rules or milestones.
  void SetUp() override {
    write_ledger(kHostSaveWork);
    write_minimal_manifest("");
  }

  std::filesystem::path root() { return *store::sources::canonical_root(project.root()); }

  std::string ledger_fingerprint() {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    EXPECT_TRUE(sources && !sources->empty());
    return sources && !sources->empty() ? sources->front().fingerprint : std::string();
  }

  host_save::HostChange fields(core::Json values, std::string target = "W-1",
                               core::EntityKind kind = core::EntityKind::WorkItem) {
    return {host_save::HostChange::Fields{.kind = kind,
                                          .target = std::move(target),
                                          .source_fingerprint = ledger_fingerprint(),
                                          .fields = std::move(values)}};
  }

  // A prepared receipt of `r` published as submission publishes it, without
  // applying it: what a submission killed right after publishing leaves.
  host_save::Receipt publish_prepared(const host_save::HostSaveRequest& r) {
    auto plan = host_save::prepare_backend(project.store, root(), r);
    EXPECT_TRUE(plan) << plan.error().display();
    if (!plan) return {};
    host_save::Receipt receipt{
        .plan = *plan, .phase = "prepared", .project_revision = plan->project_revision};
    receipt.preview_fingerprint = host_save::fingerprint_plan(receipt.plan);
    auto dir = mutation::prepare_mutation_directory(root());
    EXPECT_TRUE(dir);
    if (!dir) return receipt;
    EXPECT_TRUE(mutation::write_new_file(dir->fd(), "receipt.json", core::codec::to_pretty_text(receipt)));
    EXPECT_TRUE(std::move(*dir).publish(*host_save::host_save_directory_name(project_id, r.request_key)));
    return receipt;
  }

  static host_save::HostSaveRequest request(host_save::HostChange change, std::string key = "editor/1",
                                            std::string reason = "Saved in the editor",
                                            core::HostEditOrigin origin = core::HostEditOrigin::Human) {
    return {.version = 1,
            .request_key = std::move(key),
            .actor = {.host = "editor", .subject = "ana", .origin = origin},
            .reason = std::move(reason),
            .change = std::move(change)};
  }
};

}  // namespace kiv::runtime::testing
