/*
 * Builds the schema of a source change and the five catalogue records for reading the work graph
 * and for previewing, applying, inspecting and recovering a change. The change schema is put
 * together from the inside out: small helpers make constants and open objects, four form builders
 * wrap them, and a oneOf joins the forms. Each tool builder hands operation_tool an operation, the
 * text shown to clients, a generated input schema and a flag. Nothing is cached here, so each call
 * returns fresh values.
 */
#include "kiv-mcp/schema/graph_and_change_tools.hpp"

#include <string_view>
#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

// Shared by the create form and the field edit. It is only a description: the schema around it
// accepts any member name, so the limit it states has to be enforced by the operation.
constexpr std::string_view kOpenFieldsDescription = "No identity/lifecycle/evidence writes.";

// A pinned discriminator: `const` only, no `type`.
Json pinned(std::string_view value) {
  return object_of({{"const", value}});
}

// An object whose members are checked by the operation, not announced here.
Json open_object(std::string_view description) {
  // With neither properties nor a required list, any JSON object passes, even an empty one, while
  // an array, a string or null fails on the type.
  return object_of({{"type", "object"}, {"description", description}});
}

// The only form that spells out its editable fields. No required list is passed for them, so the
// schema does not ask for at least one.
Json work_edit_form() {
  Json fields = object_of({
      {"next_action", string_property()},
      {"priority", string_property()},
      {"summary", string_property()},
      {"title", string_property()},
  });
  // source_fingerprint may be null or left out here, while both variants of the edit form require
  // it as a string.
  Json properties = object_of({
      {"fields", object_schema(std::move(fields))},
      {"kind", pinned("work_edit")},
      {"source_fingerprint", nullable_string()},
      {"work", string_property()},
  });
  return object_schema(std::move(properties), {"kind", "work", "fields"});
}

Json create_form() {
  Json properties = object_of({
      {"fields", open_object(kOpenFieldsDescription)},
      {"kind", pinned("create")},
      {"source_id", nullable_string()},
      {"title", string_property()},
  });
  return object_schema(std::move(properties), {"kind", "title"});
}

// The ledger and related shapes are told apart only in the description, so
// {"kind":"batch","change":{}} still matches this form.
Json batch_form() {
  Json properties = object_of({
      {"change",
       open_object("BatchChange: ledger(source_id,source_fingerprint,operations:fields/import/archive) or "
                   "related(changes:document/adopt/ledger).")},
      {"kind", pinned("batch")},
  });
  return object_schema(std::move(properties), {"kind", "change"});
}

// Here change is itself a oneOf, and the pinned operation separates its two variants: "fields"
// needs all five members, "activate_draft" all three.
Json edit_form() {
  Json field_edit = object_of({
      {"fields", open_object(kOpenFieldsDescription)},
      {"kind", pinned("work_item")},
      {"operation", pinned("fields")},
      {"source_fingerprint", string_property()},
      {"target", string_property()},
  });
  // This variant has no kind of its own, so operation alone identifies it.
  Json activate_draft = object_of({
      {"operation", pinned("activate_draft")},
      {"source_fingerprint", string_property()},
      {"work", string_property()},
  });
  Json forms = Json::array(
      {object_schema(std::move(field_edit), {"operation", "kind", "target", "source_fingerprint", "fields"}),
       object_schema(std::move(activate_draft), {"operation", "work", "source_fingerprint"})});
  Json properties = object_of({
      {"change", object_of({{"oneOf", std::move(forms)}})},
      {"kind", pinned("edit")},
  });
  return object_schema(std::move(properties), {"kind", "change"});
}

Tool work_graph_tool() {
  return operation_tool(
      tools::Operation::WorkGraph,
      "Read dependencies, dependents, readiness and claims. Roots include required ancestors; no silent "
      "closure truncation. Host owns execution/concurrency.",
      generated_input_schema(tools::Operation::WorkGraph), false);
}

Tool preview_tool() {
  return operation_tool(
      tools::Operation::ChangePreview,
      "Preview source change without writing. work_edit shows only changed fields. Keep request_id; "
      "review before apply/status/recover.",
      generated_input_schema(tools::Operation::ChangePreview), false);
}

// The last argument is true for apply and recover and false for the other three, which agrees with
// the destructiveHint each of them announces.
Tool apply_tool() {
  return operation_tool(
      tools::Operation::ChangeApply,
      "Apply reviewed preview at expected_revision. Query kiv_change_status for outcome. Changed "
      "sources/revisions or occupied contracts conflict; drafts remain non-executable.",
      generated_input_schema(tools::Operation::ChangeApply), true);
}

Tool status_tool() {
  return operation_tool(tools::Operation::ChangeStatus,
                        "Inspect this client's source-change outcome even with stale sources. Use original "
                        "kind/request_id. Missing receipt does not prove no effect.",
                        generated_input_schema(tools::Operation::ChangeStatus), false);
}

Tool recover_tool() {
  return operation_tool(
      tools::Operation::ChangeRecover,
      "Recover inspected source change with the same client/kind/request_id. No Agent launch. "
      "Related-file writes are recoverable, not atomic.",
      generated_input_schema(tools::Operation::ChangeRecover), true);
}

}  // namespace

// The order of the forms does not change what a oneOf accepts, but it does change the announced
// text, which the tests compare literally.
Json change_union_schema() {
  return object_of({{"oneOf", Json::array({work_edit_form(), create_form(), batch_form(), edit_form()})}});
}

// The push order is the catalogue order, and the golden array relies on it. The reserve only
// avoids regrowth and should follow the number of pushes.
std::vector<Tool> graph_and_change_tools() {
  std::vector<Tool> tools;
  tools.reserve(5);
  tools.push_back(work_graph_tool());
  tools.push_back(preview_tool());
  tools.push_back(apply_tool());
  tools.push_back(status_tool());
  tools.push_back(recover_tool());
  return tools;
}

}  // namespace kiv::mcp::schema
