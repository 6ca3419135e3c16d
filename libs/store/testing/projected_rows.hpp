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
  // Members in key byte order, as the system's compact writer stores payloads.
  return fmt::format(
      R"({{"acceptance":{},"blocker":null,"evidence_level":null,"external_key":"{}","id":"{}","kind":null,)"
      R"("milestone":null,"next_action":"","owner":null,"paths":{},"priority":null,"raw_status":"{}",)"
      R"("required":true,"revision":1,"score":null,"source_ref":{{"end_line":2,"locator":"work.md",)"
      R"("pointer":null,"section_fingerprint":null,"source_fingerprint":"sha256:00","source_id":"{}",)"
      R"("source_revision":1,"start_line":1}},"status":"{}","summary":"","tags":{},"title":"Work {}"}})",
      list("accept"), key, id, list("src/path"), status, source_id, status, list("tag"), key);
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
