// The warnings of every source's latest projection in one pass over the
// project's projection events, for callers that need them for many sources
// at once (a refresh of thousands of documents): one query instead of one
// scan of the events per source. The index of the projection events by source
// answers it from its own entries.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sources {

// Source id -> warnings of its latest projection; a source never projected is absent.
core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id);

// The same for the named sources only, in their order: the warnings of
// `source_ids[i]` at place i, nothing for a source never projected. A refresh
// names thousands and finds each by its place.
using LatestWarnings = std::vector<std::optional<std::vector<std::string>>>;
core::Result<LatestWarnings> latest_warnings_of_sources(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        std::span<const std::string_view> source_ids);

}  // namespace kiv::store::sources
