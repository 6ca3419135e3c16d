/*
 * Binds the organization operations to the functions that run them, in a constant table that other
 * code reads as a span. Show, preview and change have runners of their own. Status and recover are
 * instances of the shared request templates with the organization wording, so status opens the
 * store to read and recover opens it to write.
 */
#include "kiv/mutation/organization_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kOrganizationRunners[] = {
    runs_shared<Operation::OrganizationShow, OrganizationShowArgs, run_organization_show>(),
    runs_shared<Operation::OrganizationPreview, OrganizationPreviewArgs, run_organization_preview>(),
    runs_shared<Operation::OrganizationChange, OrganizationChangeArgs, run_organization_change>(),
    runs_shared<Operation::OrganizationStatus, RequestStatusArgs,
                run_request_status<kOrganizationWords, Operation::OrganizationStatus, RequestStatusArgs>>(),
    runs_shared<
        Operation::OrganizationRecover, RequestRecoverArgs,
        run_request_recover<kOrganizationWords, Operation::OrganizationRecover, RequestRecoverArgs>>(),
};
// Checked while compiling, so a table that fails this test for the "organization" tree stops the
// build.
static_assert(rows_of_tree(kOrganizationRunners, "organization"));

}  // namespace

// The span views a table with static storage, so it stays valid after the call returns.
std::span<const OperationRunner> organization_runners() {
  return kOrganizationRunners;
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
