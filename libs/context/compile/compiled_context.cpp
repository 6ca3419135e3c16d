#include "context/compile/compiled_context.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::context::compile {

namespace {

template <class T>
core::Json or_null(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

core::Result<core::Json> serialize_compiled_context(const CompiledContext& context) {
  core::Json value = core::Json::object();
  value["level"] = context.level;
  value["selection_basis"] = context.selection_basis;
  value["goal_selection_basis"] = context.goal_selection_basis;
  value["session_id"] = or_null(context.session_id);
  value["checkpoint_id"] = or_null(context.checkpoint_id);
  value["delta_after_revision"] = or_null(context.delta_after_revision);
  value["work_context"] =
      context.work_context ? core::codec::to_json(*context.work_context) : core::Json(nullptr);
  KIV_TRY_ASSIGN(value["completeness"], assessment::serialize_completeness(context.completeness));
  KIV_TRY_ASSIGN(value["omitted_refs"], serialize_omitted_refs(context.omitted_refs));
  value["diagnostic_text"] = or_null(context.diagnostic_text);
  return value;
}

core::Result<core::Json> reviewed_output_value(const CompiledContext& context) {
  KIV_TRY_ASSIGN(core::Json value, serialize_compiled_context(context));
  if (context.work_context) value["work_context"].erase("rendered_context");
  return value;
}

namespace {

// Appends `"name":` to an object's text, after a comma unless it is the first member.
void append_reviewed_name(std::string& out, std::string_view name) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += name;
  out += "\":";
}

template <class T>
void append_reviewed_member(std::string& out, std::string_view name, const T& value) {
  append_reviewed_name(out, name);
  core::codec::Codec<T>::write_text(value, out, core::codec::TextStyle{});
}

void append_reviewed_json(std::string& out, std::string_view name, const core::Json& value) {
  append_reviewed_name(out, name);
  core::json::append_compact(out, value);
}

// The budgeted context's members as its record writes them, the rendered text left out.
void append_reviewed_work_context(std::string& out, const budget::BudgetedContext& c) {
  append_reviewed_name(out, "work_context");
  out += '{';
  append_reviewed_member(out, "identity", c.identity);
  if (c.workstream_identity) append_reviewed_member(out, "workstream_identity", *c.workstream_identity);
  append_reviewed_member(out, "context_hash", c.context_hash);
  append_reviewed_member(out, "token_estimate", c.token_estimate);
  append_reviewed_member(out, "required_tokens", c.required_tokens);
  append_reviewed_member(out, "token_budget", c.token_budget);
  append_reviewed_member(out, "tokenizer", c.tokenizer);
  append_reviewed_member(out, "token_count_scope", c.token_count_scope);
  append_reviewed_member(out, "policy", c.policy);
  append_reviewed_name(out, "selected_chunks");
  budget::append_selected_chunks_text(out, c.selected_chunks);
  append_reviewed_name(out, "selected_entities");
  budget::append_entity_refs_text(out, c.selected_entities);
  append_reviewed_name(out, "omitted_chunks");
  budget::append_omitted_chunks_text(out, c.omitted_chunks);
  out += '}';
}

size_t entity_refs_size_bound(const std::vector<budget::EntityRef>& entities) {
  size_t size = 2;
  // Ids and kinds are escaped at most six bytes for one; revisions have at most 20 digits.
  for (const budget::EntityRef& e : entities) size += 6 * (e.id.size() + e.kind.size()) + 48;
  return size;
}

// At least the size of the reviewed output text less its completeness and omitted references.
size_t reviewed_output_size_bound(const CompiledContext& context) {
  size_t size = 4096;
  auto text = [](const std::optional<std::string>& s) { return s ? 6 * s->size() : 0; };
  size += 6 * (context.level.size() + context.selection_basis.size() + context.goal_selection_basis.size());
  size += text(context.session_id) + text(context.checkpoint_id) + text(context.diagnostic_text);
  if (!context.work_context) return size;
  const budget::BudgetedContext& c = *context.work_context;
  size += 6 * (c.context_hash.size() + c.tokenizer.size() + c.token_count_scope.size() + c.policy.size());
  size += 6 * (c.identity.project_key.size() + c.identity.work_item_key.size());
  for (const budget::SourceVersion& s : c.identity.source_versions)
    size += 6 * (s.id.size() + s.fingerprint.size() + s.locator.size()) + 128;
  if (c.workstream_identity) size += 6 * (c.workstream_identity->reader_binding.size() + 64) + 128;
  for (const budget::SelectedChunk& chunk : c.selected_chunks)
    size += 6 * chunk.key.size() + entity_refs_size_bound(chunk.entities) + 96;
  for (const budget::OmittedChunk& chunk : c.omitted_chunks)
    size += 6 * (chunk.key.size() + chunk.reason.size()) + entity_refs_size_bound(chunk.entities) + 96;
  return size + entity_refs_size_bound(c.selected_entities);
}

}  // namespace

core::Result<std::string> reviewed_output_text(const CompiledContext& context) {
  KIV_TRY_ASSIGN(core::Json completeness, assessment::serialize_completeness(context.completeness));
  KIV_TRY_ASSIGN(core::Json omitted_refs, serialize_omitted_refs(context.omitted_refs));
  std::string out;
  // Room for the whole text at once (more than it needs: pages never written cost nothing), so
  // that the long chunk lists are not copied from one buffer to the next as it grows.
  out.reserve(reviewed_output_size_bound(context) + core::json::compact_size(completeness) +
              core::json::compact_size(omitted_refs));
  out += '{';
  append_reviewed_member(out, "level", context.level);
  append_reviewed_member(out, "selection_basis", context.selection_basis);
  append_reviewed_member(out, "goal_selection_basis", context.goal_selection_basis);
  append_reviewed_member(out, "session_id", context.session_id);
  append_reviewed_member(out, "checkpoint_id", context.checkpoint_id);
  append_reviewed_member(out, "delta_after_revision", context.delta_after_revision);
  if (context.work_context)
    append_reviewed_work_context(out, *context.work_context);
  else
    append_reviewed_json(out, "work_context", core::Json(nullptr));
  append_reviewed_json(out, "completeness", completeness);
  append_reviewed_json(out, "omitted_refs", omitted_refs);
  append_reviewed_member(out, "diagnostic_text", context.diagnostic_text);
  out += '}';
  return out;
}

core::Result<CompiledContext> screen_compiled_context(core::Result<CompiledContext> compiled) {
  if (!compiled) return compiled;
  core::Result<core::Json> value = serialize_compiled_context(*compiled);
  if (!value || !core::secrets::reject_secret_value(*value))
    return std::unexpected(core::Error::context_incomplete(std::string(kSensitiveContext)));
  return compiled;
}

}  // namespace kiv::context::compile
