// The handlers of the organization tree: its metadata, its reviewed change, status and recovery.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/organization_change/organization_change.hpp"

namespace kiv::runtime::operations {

// OrganizationShow is the eighth row of KIV_OPERATIONS, so its id is 7 and declared_handler reads
// slot 7, which holds the address of the tag made for this function. Preview, change, status and
// recover follow in slots 8 to 11.
template <>
struct OperationHandler<Operation::OrganizationShow> {
  static constexpr auto function = &organization_change::show_organization_metadata;
};
template <>
struct OperationHandler<Operation::OrganizationPreview> {
  static constexpr auto function = &organization_change::build_organization_plan;
};
// Changing the function named here changes the handler id too, so a program's row that records the
// id of the former function no longer matches.
template <>
struct OperationHandler<Operation::OrganizationChange> {
  static constexpr auto function = &organization_change::apply_organization_change;
};
template <>
struct OperationHandler<Operation::OrganizationStatus> {
  static constexpr auto function = &organization_change::inspect_organization_change;
};
template <>
struct OperationHandler<Operation::OrganizationRecover> {
  static constexpr auto function = &organization_change::recover_organization_change;
};

}  // namespace kiv::runtime::operations
