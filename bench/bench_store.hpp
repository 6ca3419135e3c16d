// Shared set-up of the store benchmarks: a failed step ends the run, and a
// migrated store gets the one project with one markdown source and one ready
// work item that the event benchmarks hang their events on.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/sqlite/connection.hpp"

namespace kiv::bench {

inline const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
inline const std::string kWork = "01ARZ3NDEKTSV4RRFFQ69G5FAX";

inline void check(const auto& result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error().text);
    std::abort();
  }
}

// The project at `revision`, its source and its ready work item "W".
inline void seed_project(store::sqlite::Connection& c, int64_t revision) {
  check(
      c.execute("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                "VALUES(?1,'bench','bench','/bench','source_first',?2)",
                kProject, revision));
  check(
      c.execute("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                "VALUES(?1,?2,'work','primary','work.md','markdown','a','fresh')",
                kSource, kProject));
  check(
      c.execute("INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,"
                "revision,payload_json,updated_at,raw_status,status) "
                "VALUES(?1,?2,'W',?3,'{}',1,1,'{}',0,'ready','ready')",
                kWork, kProject, kSource));
}

}  // namespace kiv::bench
