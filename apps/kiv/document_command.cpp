/*
 * Binds the three `document` operations to their handlers in one constant table, which is checked
 * at compile time against the "document" command tree and handed out as a span by
 * `document_runners`.
 */
#include "kiv/document_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation_handlers.hpp"

namespace kiv::cli {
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

}  // namespace kiv::cli
