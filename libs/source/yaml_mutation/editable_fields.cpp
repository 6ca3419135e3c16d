/*
 * Decides whether a proposal may write a field, by exact comparison of names.
 * first_disallowed_field puts each changed member to proposal_field_allowed, which asks for a work
 * action first, then the table of the target's kind, then the host edit, so that an action can
 * only widen what the table grants.
 */
#include "source/yaml_mutation/editable_fields.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "source/access/batch_fields.hpp"

namespace kiv::source::yaml_mutation {
namespace {

// The declared count must equal the number of names: a larger one would leave empty entries at the
// end, and `listed` would then accept an empty field name.
constexpr std::array<std::string_view, 6> kGoalFields = {"title",    "status",     "summary",
                                                         "priority", "acceptance", "success_criteria"};
constexpr std::array<std::string_view, 7> kPlanFields = {"name",    "title",      "scope",           "status",
                                                         "summary", "acceptance", "success_criteria"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view field) {
  return std::find(names.begin(), names.end(), field) != names.end();
}

}  // namespace

bool is_editable_field(core::EntityKind kind, std::string_view field) {
  switch (kind) {
    case core::EntityKind::Goal:
      return listed(kGoalFields, field);
    case core::EntityKind::Plan:
      return listed(kPlanFields, field);
    case core::EntityKind::WorkItem:
      return access::is_batch_writable_field(field);
    case core::EntityKind::Evidence:
      return field == "summary";
    case core::EntityKind::Rule:
    case core::EntityKind::Decision:
      return false;
  }
  // Reached only by a value outside the enumerators above; it is refused.
  return false;
}

bool proposal_field_allowed(const core::mutation::MutationPatch& proposal, std::string_view field) {
  using core::mutation::HostEditAction;
  // A work action passes every field name, even for rules and decisions, which have no editable
  // fields of their own.
  if (proposal.work_action) return true;
  if (is_editable_field(proposal.target.kind, field)) return true;
  if (!proposal.host_edit) return false;
  switch (proposal.host_edit->action) {
    case HostEditAction::ActivateDraft:
      return field == "status";
    case HostEditAction::ConfirmOrdinary:
      return field == "status" || field == "ordinary_completion";
    case HostEditAction::Fields:
      return false;
  }
  return false;
}

std::optional<std::string> first_disallowed_field(const core::Json& changes,
                                                  const core::mutation::MutationPatch& proposal) {
  // Changes that are not an object name no field, so the answer is the same as when all fields are
  // allowed.
  if (!changes.is_object()) return std::nullopt;
  // nlohmann keeps object members sorted by key bytes, so this walk is in byte order.
  for (const auto& [name, value] : changes.items()) {
    (void)value;
    if (!proposal_field_allowed(proposal, name)) return name;
  }
  return std::nullopt;
}

}  // namespace kiv::source::yaml_mutation
