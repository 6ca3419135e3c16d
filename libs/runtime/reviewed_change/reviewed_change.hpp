// A reviewed source change looked up by its request key, whichever writer
// took it: a source batch ("batch"), a work creation ("create"), or a host
// save (every other kind: an edit or a work edit). The status reads its
// receipt; the recovery finishes or replays it at the revision the caller
// observes now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::reviewed_change {

// The writer's view of the change, and a failure it reported together with
// that view (a write left pending recovery, for one).
struct ChangeOutcome {
  core::Json view;
  core::Status completion;
};

core::Result<ChangeOutcome> inspect_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key);

core::Result<ChangeOutcome> recover_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key, uint64_t expected_revision);

}  // namespace kiv::runtime::reviewed_change
