#include "kiv/catalog/object_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/catalog/catalog_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::core::codec {

using cli::ListArgs;
using cli::ObjectShowArgs;

KIV_RECORD_LAYOUT(ListArgs, .fields = {field<&R::kind>(), field<&R::scope>().defaulted(), field<&R::cursor>(),
                                       field<&R::limit>().defaulted(), field<&R::cached>().defaulted()});

KIV_RECORD_LAYOUT(ObjectShowArgs,
                  .fields = {field<&R::kind>(), field<&R::reference>(), field<&R::full>().defaulted(),
                             field<&R::cached>().defaulted(), field<&R::entity_revision>(),
                             field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli::inline catalog {

ReadResult<ListArgs> read_list_args(const core::args::Matches& m) {
  return read_args<ListArgs>(m);
}

namespace {

using runtime::operations::Operation;

constexpr OperationRunner kObjectRunners[] = {
    runs_shared<Operation::ObjectList, ListArgs, run_object_list>(),
    runs_shared<Operation::ObjectShow, ObjectShowArgs, run_object_show>(),
};
static_assert(rows_of_tree(kObjectRunners, "object"));

}  // namespace

std::span<const OperationRunner> object_runners() {
  return kObjectRunners;
}

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
