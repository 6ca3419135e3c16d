// Projected work item rows for the store's tests and benchmarks: a payload
// that reads as a work item, and the INSERT that stores it. Header only, so a
// benchmark can use it too.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kiv::store::testing {

// A work item payload with `list_size` acceptance entries, tags and paths.
inline std::string work_item_payload(std::string_view id, std::string_view key, std::string_view source_id,
                                     std::string_view status = "ready", size_t list_size = 0) {
  auto list = [&](std::string_view prefix) {
    std::string out = "[";
    for (size_t i = 0; i < list_size; ++i) out += fmt::format("{}\"{}-{}\"", i ? "," : "", prefix, i);
    return out + "]";
  };
  return fmt::format(
      R"({{"id":"{}","external_key":"{}","revision":1,"source_ref":{{"source_id":"{}","locator":"work.md",)"
      R"("source_revision":1,"source_fingerprint":"sha256:00","pointer":null,"start_line":1,"end_line":2,)"
      R"("section_fingerprint":null}},"title":"Work {}","kind":null,"owner":null,"required":true,)"
      R"("raw_status":"{}","status":"{}","priority":null,"milestone":null,"score":null,"evidence_level":null,)"
      R"("summary":"","next_action":"","blocker":null,"acceptance":{},"tags":{},"paths":{}}})",
      id, key, source_id, key, status, status, list("accept"), list("tag"), list("src/path"));
}

// Inserts (or replaces) the work item row; the payload is bound by SQL quoting rules, so it holds no quote.
inline std::string insert_work_item_sql(std::string_view project_id, std::string_view id,
                                        std::string_view key, std::string_view source_id,
                                        std::string_view payload, int active = 1) {
  return fmt::format(
      "INSERT OR REPLACE INTO "
      "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,"
      "revision,payload_json,updated_at,raw_status,status,active) "
      "VALUES('{}','{}','{}','{}','{{}}',1,1,'{}',0,"
      "'ready','ready',{});",
      id, project_id, key, source_id, payload, active);
}

}  // namespace kiv::store::testing
