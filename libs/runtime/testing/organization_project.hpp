// A real project for the organization diagnosis tests: a YAML ledger the test
// writes whole under a manifest of the minimal or standard profile, its store
// refreshed, and the diagnosis run as `kiv status` runs it (the work items and
// their readiness read from the same store).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/testing/management_project.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::testing {

class OrganizationProject : public ManagementProject {
 protected:
  void SetUp() override {}

  // `work.yaml` holding `ledger`, the only source, under a manifest of the
  // minimal profile (no rules source or milestones needed) unless `standard`;
  // `options` is a TOML tail of the ledger source's table. Then a refresh.
  void write_project(std::string_view ledger, bool standard = false, std::string_view options = {}) {
    project.write("work.yaml", ledger);
    project.write(".kiv/project.toml", std::string("[project]\nname = \"demo\"\n") +
                                           (standard ? "" : "context_profile = \"minimal\"\n") +
                                           std::string(kLedgerSource) + std::string(options));
    refresh();
  }

  store::work::WorkListing readiness(const std::optional<std::string>& branch = {}) {
    auto listed = store::work::list_work_items_with_readiness(project.store, project_id, branch,
                                                              *core::now_unix_millis());
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? std::move(*listed) : store::work::WorkListing{};
  }

  core::Result<organization::OrganizationDiagnosis> diagnose(
      const std::optional<std::string>& source_sha = {}, const std::optional<std::string>& branch = {},
      bool projection_complete = true) {
    return diagnose_with(readiness(branch), source_sha, branch, projection_complete);
  }

  core::Result<organization::OrganizationDiagnosis> diagnose_with(
      const store::work::WorkListing& listing, const std::optional<std::string>& source_sha = {},
      const std::optional<std::string>& branch = {}, bool projection_complete = true) {
    auto record = store::sources::find_project_by_id(project.store, project_id);
    if (!record) return core::fail(std::move(record.error()));
    auto items = store::work::list_work_items(project.store, project_id);
    if (!items) return core::fail(std::move(items.error()));
    return organization::diagnose_organization(project.store, *record, branch, source_sha,
                                               projection_complete, *items, listing);
  }

  // The report, failing the test when the diagnosis fails.
  organization::OrganizationReport report(const std::optional<std::string>& source_sha = {}) {
    auto diagnosed = diagnose(source_sha);
    EXPECT_TRUE(diagnosed) << diagnosed.error().display();
    return diagnosed ? std::move(diagnosed->report) : organization::OrganizationReport{};
  }
};

}  // namespace kiv::runtime::testing
