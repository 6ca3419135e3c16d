// The doctor's options and its named repairs: each applies one runtime
// reconciliation at the expected revision, on a store the program opened for
// writing after proving it intact, and diagnoses nothing afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/runtime_state/runtime_reconciliation.hpp"

namespace kiv::runtime::doctor {

inline constexpr uint64_t kDefaultDoctorReadCap = 16777216;

// The refusal of a repair on a store that is damaged or not of the current schema.
inline constexpr std::string_view kRepairNeedsIntactStore =
    "repair requires an intact current database; no migration was attempted";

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

// The repair `Kind` of the object `input.id` names, with the input's reason,
// in one transaction at `input.expected_revision`; its receipt.
template <store::runtime_state::RepairKind Kind>
core::Result<store::runtime_state::ReconciliationResult> apply_repair(store::opening::StoreHandle& store,
                                                                      const std::string& project_id,
                                                                      const RepairInput& input) {
  return store::runtime_state::apply_runtime_reconciliation(store, project_id, input.expected_revision,
                                                            {.kind = Kind, .id = input.id}, input.reason);
}

}  // namespace kiv::runtime::doctor

namespace kiv::core::codec {
KIV_RECORD(runtime::doctor::DoctorInput);
KIV_RECORD(runtime::doctor::RepairInput);
}  // namespace kiv::core::codec
