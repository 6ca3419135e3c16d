// The handlers of the source tree: its inventory, scans, reads and history, its reindex, relocation and
// configuration.
#pragma once

#include "runtime/events/event_reads.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/relocation/relocation_operations.hpp"
#include "runtime/source_maintenance/reindex.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "runtime/source_maintenance/source_operations.hpp"

namespace kiv::runtime::operations {

// Maps the operations on sources to the functions that carry them out, by specializing two
// templates on the Operation value. The choice is made at compile time and leaves only constant
// function pointers, with no table to fill and no registration order to keep. Reindex and show
// also name an input type; the other operations here have a handler alone. The functions come from
// several namespaces, so the operation's name does not tell where its code lives.
template <>
struct OperationInput<Operation::SourceReindex> {
  using type = source_maintenance::SourceReindexArgs;
};
template <>
struct OperationInput<Operation::SourceShow> {
  using type = source_maintenance::SourceRead;
};
template <>
struct OperationHandler<Operation::SourceReindex> {
  static constexpr auto function = &source_maintenance::reindex_sources;
};
template <>
struct OperationHandler<Operation::SourceInventory> {
  static constexpr auto function = &source_maintenance::take_inventory;
};
template <>
struct OperationHandler<Operation::SourceList> {
  static constexpr auto function = &source_maintenance::list_sources;
};
template <>
struct OperationHandler<Operation::SourceScan> {
  static constexpr auto function = &source_maintenance::scan_sources;
};
template <>
struct OperationHandler<Operation::SourceChanges> {
  static constexpr auto function = &source_maintenance::source_changes;
};
template <>
struct OperationHandler<Operation::SourceShow> {
  static constexpr auto function = &source_maintenance::show_source;
};
// History is answered by the events namespace, while inventory, list, scan, changes and show go to
// source_maintenance.
template <>
struct OperationHandler<Operation::SourceHistory> {
  static constexpr auto function = &events::source_history;
};
// Relocation is spread over three operations with a function each, so a change to one pointer
// leaves the status and recovery entries as they are.
template <>
struct OperationHandler<Operation::SourceRelocate> {
  static constexpr auto function = &relocation::preview_or_accept_relocation;
};
template <>
struct OperationHandler<Operation::SourceRelocateStatus> {
  static constexpr auto function = &relocation::inspect_relocation;
};
template <>
struct OperationHandler<Operation::SourceRelocateRecover> {
  static constexpr auto function = &relocation::recover_relocation;
};
template <>
struct OperationHandler<Operation::SourceConfigure> {
  static constexpr auto function = &onboarding::configure_sources;
};
template <>
struct OperationHandler<Operation::SourceConfigureStatus> {
  static constexpr auto function = &onboarding::inspect_configuration;
};

}  // namespace kiv::runtime::operations
