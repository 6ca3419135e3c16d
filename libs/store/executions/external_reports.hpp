// Reports of a host about an external execution: each is one immutable
// "execution.external_reported" event bound to the execution's work item,
// session and branch, idempotent by the host's request key. Reports never
// move the execution's journal state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/execution/external_report.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::executions {

struct ReportWrite {
  events::EventRecord event;
  bool created = false;  // false: an identical report was already recorded and is returned
};

core::Result<ReportWrite> report_external_execution(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const core::execution::ExternalExecutionReport& report);

// The newest report event of the project carrying that request key.
core::Result<std::optional<events::EventRecord>> find_report_by_request_key(sqlite::Connection& connection,
                                                                            const std::string& project_id,
                                                                            const std::string& request_key);

// The newest report of an execution; NotFound "execution <id>" when the execution has no journal.
core::Result<std::optional<events::EventRecord>> latest_external_report(sqlite::Connection& connection,
                                                                        const std::string& project_id,
                                                                        const std::string& execution_id);

// latest_external_report of every execution of the project that has a
// report, by execution id, in one read.
core::Result<std::map<std::string, events::EventRecord>> latest_external_reports(
    sqlite::Connection& connection, const std::string& project_id);

}  // namespace kiv::store::executions
