// The two entries to the management assessment: reading the current
// assessment of a work item, and recording what a host observed about it as a
// management record (the event "management.assessed"). A recording is
// idempotent per work item and request key, and is refused on stale sources,
// a moved project revision, a session working on other work, or observations
// made against an outdated work contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/management/management_records.hpp"
#include "core/time.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/opened_read.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::management {

// What a host submits to record its observations; every key is required.
struct ManageWorkRequest {
  std::string work;  // the work item's external key
  std::string session;
  uint64_t expected_revision = 0;
  std::string request_key;           // the host's idempotency key
  std::string contract_fingerprint;  // of the assessment the host read
  core::management::ManagementObservation observation;
  bool operator==(const ManageWorkRequest&) const = default;
};

inline constexpr size_t kMaxRequestKeyBytes = 512;
inline constexpr std::string_view kRequestKeyRule = "management requires a bounded stable request_key";

// The current assessment of the work item keyed `work_key` of the project at
// `project_root`, on the branch `branch_selector` names ("main": the main
// line) or, without one, on the project's current branch.
core::Result<core::Json> assess_work(store::opening::StoreHandle& store,
                                     const std::filesystem::path& project_root, const std::string& work_key,
                                     const std::optional<std::string>& branch_selector);

// The request's rules that need no store: no secret, an observation made by
// `now` with its note and unit count in bounds, a bounded request key. The
// recording checks them first; a program may check them before it writes
// anything else.
core::Status check_observation_request(const ManageWorkRequest& request, int64_t now);

// Records the request's observations under its request key and answers the
// stored assessment; a repeated request answers the earlier record. `clock`
// is the time the observation may not lie after.
core::Result<core::Json> record_observations(store::opening::StoreHandle& store,
                                             const std::filesystem::path& project_root,
                                             const ManageWorkRequest& request,
                                             const core::Clock& clock = core::system_clock());

// `work assess`: the current assessment of `input.work` on the read.
core::Result<core::Json> assess(const OpenedRead& read, const AssessInput& input);

// `work manage`: the request recorded on `store`, opened for writing, at the
// system's time.
core::Result<core::Json> manage(store::opening::StoreHandle& store, const std::filesystem::path& project_root,
                                const ManageWorkRequest& request);

}  // namespace kiv::runtime::management

namespace kiv::core::codec {
KIV_RECORD(runtime::management::ManageWorkRequest);
}  // namespace kiv::core::codec
