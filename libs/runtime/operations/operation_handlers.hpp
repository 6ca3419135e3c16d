// Every operation's handler, one header per command tree, and the id of the
// handler declared for each operation: what the tests that hold every
// program's row to its operation's handler read. A file that runs one tree's
// operations includes that tree's header instead.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "runtime/operations/artifact_handlers.hpp"
#include "runtime/operations/batch_handlers.hpp"
#include "runtime/operations/branch_handlers.hpp"
#include "runtime/operations/change_handlers.hpp"
#include "runtime/operations/client_handlers.hpp"
#include "runtime/operations/context_handlers.hpp"
#include "runtime/operations/decision_handlers.hpp"
#include "runtime/operations/doctor_handlers.hpp"
#include "runtime/operations/document_handlers.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "runtime/operations/execution_handlers.hpp"
#include "runtime/operations/host_handlers.hpp"
#include "runtime/operations/init_handlers.hpp"
#include "runtime/operations/intake_handlers.hpp"
#include "runtime/operations/object_handlers.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/operations/operation_table.hpp"
#include "runtime/operations/organization_handlers.hpp"
#include "runtime/operations/proposal_handlers.hpp"
#include "runtime/operations/recovery_handlers.hpp"
#include "runtime/operations/request_handlers.hpp"
#include "runtime/operations/runtime_handlers.hpp"
#include "runtime/operations/search_handlers.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/operations/status_handlers.hpp"
#include "runtime/operations/work_handlers.hpp"

namespace kiv::runtime::operations {

// The id of the handler declared for `id`, or null.
namespace detail {
template <std::size_t... I>
constexpr auto declared_handlers(std::index_sequence<I...>) {
  return std::array<HandlerId, sizeof...(I)>{[] {
    constexpr Operation op = kOperations[I].id;
    if constexpr (HasHandler<op>)
      return handler_id<handler_of<op>>;
    else
      return HandlerId{nullptr};
  }()...};
}
inline constexpr auto kDeclaredHandlers =
    declared_handlers(std::make_index_sequence<std::size(kOperations)>{});
}  // namespace detail
constexpr HandlerId declared_handler(Operation id) {
  return detail::kDeclaredHandlers[std::to_underlying(id)];
}

}  // namespace kiv::runtime::operations
