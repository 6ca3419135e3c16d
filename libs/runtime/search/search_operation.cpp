/*
 * Turns the search input into a store query, runs it on the opened read's project and renders the
 * answer as JSON, with the query as it was really asked beside the matches.
 */
#include "runtime/search/search_operation.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::search::SearchInput,
                  .fields = {field<&R::text>(), field<&R::kind>(), field<&R::status>(),
                             field<&R::work_item_key>("work"), field<&R::limit>().defaulted(),
                             field<&R::cached>().defaulted().command_line_only()});
}  // namespace kiv::core::codec

namespace kiv::runtime::search {

store::search::SearchQuery search_query(const SearchInput& input) {
  std::optional<std::string> kind = input.kind;
  // Only the exact word `work` is translated; an absent kind compares unequal and stays absent,
  // and any other word passes on unchanged.
  if (kind == "work") kind = "work_item";
  return {.text = input.text,
          .kind = std::move(kind),
          .status = input.status,
          .work_item_key = input.work_item_key,
          .limit = input.limit};
}

core::Result<SearchAnswer> search(const OpenedRead& read, const SearchInput& input) {
  SearchAnswer answer{.query = search_query(input)};
  // On failure the macro returns the store's error from here, so an answer always holds a finished
  // result.
  KIV_TRY_ASSIGN(answer.result, store::search::search_entry(read.store, read.project.id, answer.query));
  return answer;
}

core::Json search_json(const SearchAnswer& answer) {
  // Starts as an array so that a search without matches gives `[]`, not null.
  core::Json hits = core::Json::array();
  for (const store::search::SearchHit& hit : answer.result.hits) hits.push_back(core::codec::to_json(hit));
  return core::Json{{"hits", std::move(hits)},
                    {"index_policy_version", answer.result.index_policy_version},
                    {"query", core::codec::to_json(answer.query)},
                    {"truncated", answer.result.truncated}};
}

}  // namespace kiv::runtime::search
