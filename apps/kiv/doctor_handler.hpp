// `kiv doctor`: the read-only diagnosis of a project and its store, printed
// as the doctor report, and the refusal of a repair it cannot combine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "store/runtime_state/runtime_audit.hpp"

namespace kiv::cli {

inline constexpr uint64_t kDefaultDoctorReadCap = 16777216;

// The options of `doctor`, one member per option.
struct DoctorInput {
  std::optional<std::string> database;  // default: <project>/.kiv/state.db
  bool database_only = false;
  uint64_t max_bytes = kDefaultDoctorReadCap;
  bool operator==(const DoctorInput&) const = default;
};

// The options of each named repair, with those of `doctor` written before it.
struct RepairInput {
  DoctorInput doctor;  // --database-only is refused
  std::string id;      // ULID of the claim, session, save attempt or branch
  uint64_t expected_revision = 0;
  std::string reason;
  bool operator==(const RepairInput&) const = default;
};

// The database-only report as text: schema, integrity, violations, issues.
std::string render_database_text(const store::opening::DatabaseReport& report);

// The full report as text: the counts, each finding with its repair
// candidate, and the statement that nothing was repaired.
std::string render_doctor_text(const runtime::doctor::DoctorReport& report);

// Diagnoses the project (or with --database-only its database alone), prints
// the report, and fails Storage after printing when the report is not ok.
core::Status run_doctor(Frame& frame, const DoctorInput& input);

// Applies the one named repair at the expected revision on an intact
// database, and prints its receipt; it diagnoses nothing afterwards.
core::Status run_repair(Frame& frame, store::runtime_state::RepairKind kind, const RepairInput& input);

// The runners of the tree's operations, one per named repair; `doctor`
// itself runs `run_doctor` without a subcommand.
std::span<const OperationRunner> doctor_runners();

}  // namespace kiv::cli

namespace kiv::core::codec {
KIV_RECORD(cli::DoctorInput);
KIV_RECORD(cli::RepairInput);
}  // namespace kiv::core::codec
