// The L0 bootstrap: the first, smallest context an agent gets when a session
// starts or resumes. From one read snapshot of the project it says which work
// item the agent is on and why, which session and checkpoint it continues
// from, which executions of that work are on record, which hard rules bind
// it, which source versions this rests on and which facts are missing. Missing
// facts become gaps; what makes the answer untrustworthy ends the call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "context/bootstrap/bootstrap_reads.hpp"
#include "context/bootstrap/bootstrap_record.hpp"
#include "context/reads/context_reads.hpp"
#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::context::bootstrap {

// The reads over one snapshot copy of the store.
struct SnapshotReads {
  std::unique_ptr<reads::ContextReads> context;
  std::unique_ptr<BootstrapReads> bootstrap;
};
using SnapshotReadsFactory =
    std::function<core::Result<SnapshotReads>(store::opening::StoreHandle& snapshot)>;

// The only entry: screens the request, checks the budget, refreshes the sources, takes the read
// snapshot and resolves the bootstrap over it. A read in place the caller
// holds is the snapshot; its sources are proven over it again unless
// `proven`, their proof made as it was opened, is given.
core::Result<BootstrapContext> build_bootstrap(store::opening::StoreHandle& store,
                                               const std::filesystem::path& project_root,
                                               const BootstrapRequest& request,
                                               const SnapshotReadsFactory& open_reads,
                                               const core::records::ProjectionSummary* proven = nullptr);

// The request screen and budget check of build_bootstrap, which run before any store access.
core::Status check_request(const BootstrapRequest& request);

// The resolution over reads of a snapshot already taken; `project_id` is the snapshot's project.
// Writes nothing.
core::Result<BootstrapContext> resolve_bootstrap(reads::ContextReads& store, BootstrapReads& more,
                                                 const std::string& project_id, const RefreshState& refresh,
                                                 const BootstrapRequest& request);

inline constexpr std::string_view kUnreviewedContent =
    "selected context contains unreviewed, stale or nonreviewable content; refresh and review the source "
    "before "
    "consuming it";
inline constexpr std::string_view kSecretInText =
    "bootstrap contains a credential or a finding outside a reviewed source segment";

}  // namespace kiv::context::bootstrap
