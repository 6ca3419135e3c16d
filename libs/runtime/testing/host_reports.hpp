// Test fixture: a host's report about an external execution, as an agent host
// sends it. Header only: the runtime's tests include it, the library never does.
#pragma once

#include <string>

#include "core/execution/external_report.hpp"

namespace kiv::runtime::testing {

inline core::execution::ExternalExecutionReport host_report(const std::string& execution_id,
                                                            const std::string& request_key,
                                                            core::execution::ExternalReportPhase phase) {
  return {.request_key = request_key,
          .execution_id = execution_id,
          .host_id = "host",
          .host_work_key = "work",
          .native_session = "native",
          .agent_id = "agent",
          .phase = phase,
          .observed_at = 1000,
          .summary = "host work"};
}

}  // namespace kiv::runtime::testing
