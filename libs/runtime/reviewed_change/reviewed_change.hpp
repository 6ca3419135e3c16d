// A reviewed source change, whichever writer takes it: a source batch
// ("batch"), a work creation ("create"), or a host save (every other kind: an
// edit or a work edit). Its preview writes nothing; its apply repeats the
// reviewed fingerprint and revision. Looked up by its request key, the status
// reads its receipt; the recovery finishes or replays it at the revision the
// caller observes now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/reviewed_change/change_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::reviewed_change {

// The writer's view of the change, and a failure it reported together with
// that view (a write left pending recovery, for one).
struct ChangeOutcome {
  core::Json view;
  core::Status completion;
};

// The writer's preview of the change, which writes nothing.
core::Result<ChangeOutcome> preview_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, const ChangeRequest& request);

// The writer's apply of the change, refused unless `review` repeats its preview and the revision.
core::Result<ChangeOutcome> apply_change(store::opening::StoreHandle& store,
                                         const std::filesystem::path& root, const ChangeRequest& request,
                                         const ReviewedPreview& review);

core::Result<ChangeOutcome> inspect_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key);

core::Result<ChangeOutcome> recover_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key, uint64_t expected_revision);

}  // namespace kiv::runtime::reviewed_change
