// The handlers of the doctor tree: one handler per repair.
#pragma once

#include "runtime/doctor/doctor_repairs.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

// The repair kind is a template argument, so each kind is a function of its own with its own
// address. That gives the four apply_repair operations four different handler ids; one function
// taking the kind at run time would give them a single id, and the test that no two operations
// share a handler would fail.
template <>
struct OperationHandler<Operation::DoctorRepairExpireClaim> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::ExpireClaim>;
};
template <>
struct OperationHandler<Operation::DoctorRepairInterruptSession> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::InterruptSession>;
};
template <>
struct OperationHandler<Operation::DoctorRepairAbandonCheckpoint> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::AbandonCheckpoint>;
};
template <>
struct OperationHandler<Operation::DoctorRepairClearInvalidBranch> {
  static constexpr auto function =
      &doctor::apply_repair<store::runtime_state::RepairKind::ClearInvalidBranch>;
};
// A plain function here, not an instance of apply_repair.
template <>
struct OperationHandler<Operation::DoctorRepairRebindRoot> {
  static constexpr auto function = &doctor::rebind_root;
};

}  // namespace kiv::runtime::operations
