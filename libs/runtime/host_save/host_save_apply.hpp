// Host save application, carried by the mutation protocol
// (runtime/mutation/protocol.hpp): submission binds a request to its key (a
// different request under the key is refused, a finished one replays),
// prepares the plan again, accepts it for a person or for the exact reviewed
// preview, takes the locks of what it writes, publishes
// `.kiv/mutations/host-save-<hex>/` with a `prepared` receipt and applies it.
// A field save becomes one proposal driven through submit, approve and apply;
// a document save goes to the document writer under the key "host/<hex>"; an
// unchanged save is checked unchanged once more. Every failure after the
// receipt exists answers with the receipt's view and leaves the receipt as
// last written, for inspection and an explicit recover, except where the save
// wrote nothing and can never apply (it lost a race for the revision, or its
// source changed under it): then the directory is withdrawn and the key is
// free again. A submission answers that with the plain failure; a recover
// with the status "withdrawn".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "runtime/mutation/protocol.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::host_save {

// The view a run answers with, and its completion: a run that failed after
// the receipt still has its view, carrying the failure as `error` as well.
using HostSaveOutcome = mutation::Answer;

core::Result<HostSaveOutcome> submit_host_save(store::opening::StoreHandle& store,
                                               const std::filesystem::path& root,
                                               const HostSaveRequest& request, uint64_t expected_revision,
                                               const std::optional<std::string>& expected_preview);

core::Result<HostSaveOutcome> recover_host_save(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root,
                                                std::string_view request_key, uint64_t expected_revision);

// Reads only: the receipt's view with the proposal and the source (or
// document) as they are now; {found: false} without a directory.
core::Result<core::Json> inspect_host_save(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view request_key);

// The receipt of the request, bound to its project and key, its names read at
// `root`; nullopt when the request has no directory.
core::Result<std::optional<Receipt>> load_host_save_receipt(const std::filesystem::path& root,
                                                            std::string_view project_id,
                                                            std::string_view request_key);

// Every host save directory of the project, in name order; none without a mutation area.
core::Result<std::vector<mutation::ListedReceipt>> list_host_saves(const std::filesystem::path& root,
                                                                   std::string_view project_id);

core::Json host_save_outcome_view(const Receipt& receipt, bool recorded);

// A prepared receipt whose last review left its proposal conflicting,
// rejected or failed: the save is over, and a new one needs a new key.
bool host_save_stopped(const Receipt& receipt);

}  // namespace kiv::runtime::host_save
