// The warnings of every source's latest projection in one pass over the
// project's projection events, for callers that need them for many sources
// at once (a refresh of thousands of documents): one query instead of one
// scan of the events per source.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::sources {

// Source id -> warnings of its latest projection; a source never projected is absent.
core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id);

// The same for the named sources only, read newest first and no further back
// than the oldest of their latest projections, so the read stays bounded as
// the history grows. A named source never projected is absent (and costs a
// walk to the first projection).
core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_of_sources(
    opening::StoreHandle& store, const std::string& project_id, const std::set<std::string>& source_ids);

}  // namespace kiv::store::sources
