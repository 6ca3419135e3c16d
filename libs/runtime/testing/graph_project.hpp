// A real project for the work graph tests: the management project's store
// and refresh, with ledgers the test writes whole (one primary ledger, and a
// second ledger source when a test needs work in two sources).
#pragma once

#include <string>
#include <string_view>

#include "runtime/testing/management_project.hpp"

namespace kiv::runtime::testing {

inline constexpr std::string_view kSecondLedgerSource =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"supporting\"\npath = \"other.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

class GraphProject : public ManagementProject {
 protected:
  void SetUp() override {}

  // `work.yaml` holding `work_items` (YAML list entries), and `other.yaml` too when `other` is given; then a
  // refresh.
  void write_ledgers(std::string_view work_items, std::string_view other = {}) {
    project.write("work.yaml", "work_items:\n" + std::string(work_items));
    if (!other.empty()) project.write("other.yaml", "work_items:\n" + std::string(other));
    project.write_manifest(other.empty() ? std::string(kLedgerSource)
                                         : std::string(kLedgerSource) + std::string(kSecondLedgerSource));
    refresh();
  }
};

}  // namespace kiv::runtime::testing
