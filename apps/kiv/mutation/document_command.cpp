#include "kiv/mutation/document_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kDocumentRunners[] = {
    runs_shared<Operation::DocumentChange, ChangeArgs, run_document_change>(),
    runs_shared<Operation::DocumentStatus, RequestStatusArgs, run_document_status>(),
    runs_shared<Operation::DocumentRecover, RequestRecoverArgs, run_document_recover>(),
};
static_assert(rows_of_tree(kDocumentRunners, "document"));

}  // namespace

std::span<const OperationRunner> document_runners() {
  return kDocumentRunners;
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
