/*
 * Binds each `kiv document` operation to its argument record and the function that runs it. Status
 * and recover use shared request functions, specialised by the document wording.
 */
#include "kiv/mutation/document_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kDocumentRunners[] = {
    runs_shared<Operation::DocumentChange, ChangeArgs, run_document_change>(),
    runs_shared<Operation::DocumentStatus, RequestStatusArgs,
                run_request_status<kDocumentWords, Operation::DocumentStatus, RequestStatusArgs>>(),
    runs_shared<Operation::DocumentRecover, RequestRecoverArgs,
                run_request_recover<kDocumentWords, Operation::DocumentRecover, RequestRecoverArgs>>(),
};
// Checked at compile time, so a table that does not fit the "document" tree stops the build.
static_assert(rows_of_tree(kDocumentRunners, "document"));

}  // namespace

std::span<const OperationRunner> document_runners() {
  return kDocumentRunners;
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
