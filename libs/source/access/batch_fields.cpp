/*
 * Holds the field names of a batch operation against a fixed table and fails at the first name
 * that is not in it.
 */
#include "source/access/batch_fields.hpp"

#include <algorithm>

namespace kiv::source::access {

bool is_batch_writable_field(std::string_view name) {
  return std::find(kBatchWritableFields.begin(), kBatchWritableFields.end(), name) !=
         kBatchWritableFields.end();
}

core::Status check_batch_fields(const core::Json& fields) {
  // Anything but an object has no field names and passes.
  if (!fields.is_object()) return {};
  for (const auto& [name, value] : fields.items()) {
    if (!is_batch_writable_field(name))
      return core::fail(core::Error::mutation_unsupported(
          "batch fields cannot write identity, lifecycle or verification fields"));
  }
  return {};
}

}  // namespace kiv::source::access
