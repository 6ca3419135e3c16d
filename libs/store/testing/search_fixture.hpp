// A project store with rows of every searchable kind, for the tests of the
// search index and the search query: ProjectStoreTest (project P1 at revision
// 20, active source SRC, inactive source OLD, work item W1, session S1) plus
// helpers that insert goals, plans, rules, decisions, evidence and events.
#pragma once

#include <string>
#include <string_view>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::testing {

class SearchStoreTest : public ProjectStoreTest {
 protected:
  void SetUp() override;

  // The SourceRef JSON text of a record of `source_tag`.
  std::string source_ref(std::string_view source_tag) const;

  // `table` is one of goals, plans, rules, decisions, work_items. `text` fills the
  // kind's summary column (plans' summary, rules' text, decisions' decision,
  // work items' summary; ignored for goals).
  void add_projected(std::string_view table, std::string_view tag, std::string_view key,
                     std::string_view title, std::string_view text = "", std::string_view source_tag = "SRC",
                     int active = 1);
  // Evidence of W1; without a source when `source_tag` is empty.
  void add_evidence(std::string_view tag, std::string_view key, std::string_view type,
                    std::string_view summary, std::string_view source_tag = "");
  // An event of W1 in session S1 at `project_revision`.
  void add_event(std::string_view tag, std::string_view type, std::string_view summary,
                 std::string_view payload_json = "{}", int project_revision = 1);

  // Runs SQL on the store's own connection and expects success.
  void store_exec(const std::string& sql);
  int64_t store_int(const std::string& sql);
  std::string store_text(const std::string& sql);
};

}  // namespace kiv::store::testing
