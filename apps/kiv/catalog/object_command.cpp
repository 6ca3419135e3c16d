/*
 * Ties each operation of `kiv object` to its argument record and the function that runs it, and
 * hands that table out as a span.
 */
#include "kiv/catalog/object_command.hpp"

#include "kiv/catalog/catalog_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli::inline catalog {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kObjectRunners[] = {
    runs_shared<Operation::ObjectList, ListArgs, run_object_list>(),
    runs_shared<Operation::ObjectShow, ObjectShowArgs, run_object_show>(),
};
static_assert(rows_of_tree(kObjectRunners, "object"));

}  // namespace

// The table is a namespace-scope constant, so the span stays valid for the whole run.
std::span<const OperationRunner> object_runners() {
  return kObjectRunners;
}

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
