// `kiv doctor`: the read-only diagnosis of a project and its store, printed
// as the doctor report, and the refusal of a repair it cannot combine.
#pragma once

#include <span>
#include <string>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/doctor/doctor_repairs.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "runtime/operations/doctor_handlers.hpp"

namespace kiv::cli::inline doctor {

using runtime::doctor::DoctorInput;
using runtime::doctor::kDefaultDoctorReadCap;
using runtime::doctor::RepairInput;

// The database-only report as text: schema, integrity, violations, issues.
std::string render_database_text(const store::opening::DatabaseReport& report);

// The full report as text: the counts, each finding with its repair
// candidate, and the statement that nothing was repaired.
std::string render_doctor_text(const runtime::doctor::DoctorReport& report);

// Diagnoses the project (or with --database-only its database alone), prints
// the report, and fails Storage after printing when the report is not ok.
core::Status run_doctor(Frame& frame, const DoctorInput& input);

// The handler of one named repair (`runtime::doctor::apply_repair` of its kind).
using RepairHandler = core::Result<store::runtime_state::ReconciliationResult> (*)(
    store::opening::StoreHandle& store, const std::string& project_id, const RepairInput& input);

// Opens an intact database for writing, applies the one named repair through
// `handler` at the expected revision and prints its receipt; it diagnoses
// nothing afterwards.
core::Status run_repair(Frame& frame, const RepairInput& input, RepairHandler handler);

// Opens an intact database for writing, rebinds the project of `input.id` to
// this folder through `handler` and prints the receipt with the next step.
core::Status run_rebind_root(
    Frame& frame, const RepairInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::DoctorRepairRebindRoot> handler);

// The runners of the tree's operations, one per named repair; `doctor`
// itself runs `run_doctor` without a subcommand.
std::span<const OperationRunner> doctor_runners();

// clang-format off
}  // namespace kiv::cli::doctor
// clang-format on
