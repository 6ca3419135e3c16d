// The warnings of every source's latest projection in one pass over the
// project's projection events, for callers that need them for many sources
// at once (a refresh of thousands of documents): one query instead of one
// scan of the events per source.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::sources {

// Source id -> warnings of its latest projection; a source never projected is absent.
core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id);

}  // namespace kiv::store::sources
