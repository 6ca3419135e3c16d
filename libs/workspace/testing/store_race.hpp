// Two processes commit one object by If-Match on the same ETag, round after
// round, each through a store of its own: every round exactly one may win.
// The test fails (gtest) on a round with no winner, two winners or an error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "workspace/backend/object_store.hpp"

namespace kiv::workspace::testing {

// `observer` reads the current ETag before each round; `open_in_child` makes
// each child's store after the fork. The children are ended and reaped
// whatever happens.
void race_if_match_between_processes(
    backend::WorkspaceStore& observer,
    const std::function<std::unique_ptr<backend::WorkspaceStore>()>& open_in_child, const std::string& key,
    int rounds);

}  // namespace kiv::workspace::testing
