/*
 * Looks at the field names an edit touches: whether some are not editable for their entity kind,
 * and what each one holds now.
 */
#include "runtime/batch/edited_fields.hpp"

#include <algorithm>

#include "source/yaml_mutation/editable_fields.hpp"

namespace kiv::runtime::batch {

bool has_unsupported_field(const std::vector<std::string>& names, core::EntityKind kind) {
  return std::any_of(names.begin(), names.end(), [kind](const std::string& name) {
    return !source::yaml_mutation::is_editable_field(kind, name);
  });
}

std::map<std::string, core::Json> current_field_values(const std::vector<std::string>& names,
                                                       const core::Json& work_item) {
  std::map<std::string, core::Json> values;
  for (const std::string& name : names) {
    // An absent field, or a work item that is no object, gives JSON null, the same as an explicit
    // null.
    const auto found = work_item.is_object() ? work_item.find(name) : work_item.end();
    values.insert_or_assign(name, found != work_item.end() ? *found : core::Json(nullptr));
  }
  return values;
}

}  // namespace kiv::runtime::batch
