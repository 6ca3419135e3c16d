/*
 * Describes a change as a oneOf of four closed object forms, told apart by the constant each one
 * pins in kind. Members whose content is left to the operation are announced as open objects,
 * while the rest are spelt out with types and bounds. The edit form holds a second oneOf, told
 * apart by operation.
 */
#include "kiv-mcp/schema/change_union.hpp"

#include <string_view>
#include <utility>

#include "core/mutation/request.hpp"
#include "runtime/work_create/work_creation.hpp"

namespace kiv::mcp::schema {
namespace {

constexpr std::string_view kOpenFieldsDescription = "No identity/lifecycle/evidence writes.";

// A pinned discriminator: `const` only, no `type`.
Json pinned(std::string_view value) {
  // The match is exact, so a value that fits one form's kind fails the other three, which keeps
  // the oneOf to a single match.
  return object_of({{"const", value}});
}

// An object whose members are checked by the operation, not announced here.
Json open_object(std::string_view description) {
  return object_of({{"type", "object"}, {"description", description}});
}

// A text of an edit's fields: none may be longer than the whole patch of the edit may be.
Json field_text() {
  // maxLength counts characters and the patch limit counts bytes. A character takes at least one
  // byte, so this bound never refuses a text that the byte limit would allow.
  return with_member(string_property(), "maxLength", core::mutation::kMaxPatchBytes);
}

Json work_edit_form() {
  Json fields = object_of({
      {"next_action", field_text()},
      {"priority", field_text()},
      {"summary", field_text()},
      {"title", field_text()},
  });
  // No single field is required, so an empty fields object fits this schema. The
  // source_fingerprint may be left out or sent as null.
  Json properties = object_of({
      {"fields", object_schema(std::move(fields))},
      {"kind", pinned("work_edit")},
      {"source_fingerprint", nullable_string()},
      {"work", string_property()},
  });
  return object_schema(std::move(properties), {"kind", "work", "fields"});
}

Json create_form() {
  // Only kind and title are required, and the title must be a name: not blank and without control
  // characters.
  Json properties = object_of({
      {"fields", open_object(kOpenFieldsDescription)},
      {"kind", pinned("create")},
      {"source_id", nullable_string()},
      {"title", name_property(runtime::work_create::kMaxTitleBytes)},
  });
  return object_schema(std::move(properties), {"kind", "title"});
}

Json batch_form() {
  Json properties = object_of({
      {"change",
       open_object("BatchChange: ledger(source_id,source_fingerprint,operations:fields/import/archive) or "
                   "related(changes:document/adopt/ledger).")},
      {"kind", pinned("batch")},
  });
  return object_schema(std::move(properties), {"kind", "change"});
}

Json edit_form() {
  // Here kind is "work_item" and belongs to the inner change; the outer kind stays "edit". Unlike
  // in the work edit form, source_fingerprint is required and may not be null.
  Json field_edit = object_of({
      {"fields", open_object(kOpenFieldsDescription)},
      {"kind", pinned("work_item")},
      {"operation", pinned("fields")},
      {"source_fingerprint", string_property()},
      {"target", string_property()},
  });
  Json activate_draft = object_of({
      {"operation", pinned("activate_draft")},
      {"source_fingerprint", string_property()},
      {"work", string_property()},
  });
  // Both forms are closed, so their members cannot be mixed: activate_draft with a target matches
  // neither and is refused.
  Json forms = Json::array(
      {object_schema(std::move(field_edit), {"operation", "kind", "target", "source_fingerprint", "fields"}),
       object_schema(std::move(activate_draft), {"operation", "work", "source_fingerprint"})});
  Json properties = object_of({
      {"change", object_of({{"oneOf", std::move(forms)}})},
      {"kind", pinned("edit")},
  });
  return object_schema(std::move(properties), {"kind", "change"});
}

}  // namespace

Json change_union_schema() {
  return object_of({{"oneOf", Json::array({work_edit_form(), create_form(), batch_form(), edit_form()})}});
}

}  // namespace kiv::mcp::schema
