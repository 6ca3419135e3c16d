// `search` on an opened read: the record both programs read it into, the
// query it becomes and the answer's members both print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_read.hpp"
#include "store/search/search_query.hpp"

namespace kiv::runtime::search {

// The number of matches a search shows unless told otherwise.
inline constexpr uint64_t kDefaultSearchLimit = 10;

// The tool publishes the work item's key as `work`, and every member but the
// read of the recorded state.
struct SearchInput {
  std::optional<std::string> text;
  std::optional<std::string> kind;  // the accepted word as given; "work" is read as "work_item"
  std::optional<std::string> status;
  std::optional<std::string> work_item_key;
  uint64_t limit = kDefaultSearchLimit;
  bool cached = false;
};

// The query `input` asks.
store::search::SearchQuery search_query(const SearchInput& input);

struct SearchAnswer {
  store::search::SearchQuery query;
  store::search::SearchResult result;
};

// The matches of the input's query in the read's index.
core::Result<SearchAnswer> search(const OpenedRead& read, const SearchInput& input);

// {hits, index_policy_version, query, truncated}.
core::Json search_json(const SearchAnswer& answer);

}  // namespace kiv::runtime::search

namespace kiv::core::codec {
KIV_RECORD(runtime::search::SearchInput);
}  // namespace kiv::core::codec
