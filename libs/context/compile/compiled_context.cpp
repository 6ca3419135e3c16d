#include "context/compile/compiled_context.hpp"

#include <utility>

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
      context.work_context ? budget::serialize_budgeted_context(*context.work_context) : core::Json(nullptr);
  KIV_TRY_ASSIGN(value["completeness"], assessment::serialize_completeness(context.completeness));
  KIV_TRY_ASSIGN(value["omitted_refs"], serialize_omitted_refs(context.omitted_refs));
  value["diagnostic_text"] = or_null(context.diagnostic_text);
  return value;
}

core::Result<CompiledContext> screen_compiled_context(core::Result<CompiledContext> compiled) {
  if (!compiled) return compiled;
  core::Result<core::Json> value = serialize_compiled_context(*compiled);
  if (!value || !core::secrets::reject_secret_value(*value))
    return std::unexpected(core::Error::context_incomplete(std::string(kSensitiveContext)));
  return compiled;
}

}  // namespace kiv::context::compile
