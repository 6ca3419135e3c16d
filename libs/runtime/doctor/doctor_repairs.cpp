/*
 * Lays out the option records of the doctor and its repairs for the codec.
 */
#include "runtime/doctor/doctor_repairs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::doctor::DoctorInput,
                  .fields = {field<&R::database>(), field<&R::database_only>().defaulted(),
                             field<&R::max_bytes>().defaulted()});
// Flattening puts the doctor's options beside the repair's own, not in a nested object.
KIV_RECORD_LAYOUT(runtime::doctor::RepairInput,
                  .fields = {flattened<&R::doctor>(), field<&R::id, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::reason>()});
}  // namespace kiv::core::codec
