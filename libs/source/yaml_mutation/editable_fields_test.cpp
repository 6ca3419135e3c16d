/*
 * Checks which fields a proposal may write, for several record kinds with and without a host edit
 * or work action, and which refused name is reported first. Both tests build their patches with
 * `proposal`, which sets only the kind and the bindings asked for.
 */
#include "source/yaml_mutation/editable_fields.hpp"

#include <gtest/gtest.h>

namespace kiv::source::yaml_mutation {
namespace {

using core::EntityKind;
using core::Json;
using core::mutation::HostEditAction;
using core::mutation::HostEditBinding;
using core::mutation::MutationPatch;

// A default work action binding is enough, because the rule looks only at whether one is present.
MutationPatch proposal(EntityKind kind, std::optional<HostEditAction> host = std::nullopt,
                       bool work_action = false) {
  MutationPatch p;
  p.target.kind = kind;
  if (host) {
    HostEditBinding binding;
    binding.action = *host;
    p.host_edit = binding;
  }
  if (work_action) p.work_action = core::work_action::WorkActionBinding{};
  return p;
}

TEST(EditableFields, TableAndWidening) {
  struct Case {
    MutationPatch proposal;
    std::string_view field;
    bool allowed;
  };
  // The rows for one field differ in the binding: status on a work item is refused plainly and
  // with a Fields edit, but allowed when a draft is activated. "Title" and "title " show that
  // neither case nor a trailing space is forgiven.
  const Case cases[] = {
      {proposal(EntityKind::Goal), "status", true},
      {proposal(EntityKind::Plan), "status", true},
      {proposal(EntityKind::Plan), "name", true},
      {proposal(EntityKind::WorkItem), "status", false},
      {proposal(EntityKind::WorkItem, HostEditAction::Fields), "status", false},
      {proposal(EntityKind::WorkItem, HostEditAction::ActivateDraft), "status", true},
      {proposal(EntityKind::WorkItem, HostEditAction::ActivateDraft), "ordinary_completion", false},
      {proposal(EntityKind::WorkItem, HostEditAction::ConfirmOrdinary), "ordinary_completion", true},
      {proposal(EntityKind::WorkItem, std::nullopt, true), "ordinary_completion", true},
      {proposal(EntityKind::WorkItem), "Title", false},
      {proposal(EntityKind::WorkItem), "title ", false},
      {proposal(EntityKind::WorkItem), "required_for_v1", true},
      {proposal(EntityKind::WorkItem), "owner", false},
      {proposal(EntityKind::Rule), "title", false},
      {proposal(EntityKind::Decision), "status", false},
      {proposal(EntityKind::Decision, std::nullopt, true), "status", true},
      {proposal(EntityKind::Evidence), "summary", true},
      {proposal(EntityKind::Evidence), "title", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proposal_field_allowed(c.proposal, c.field), c.allowed) << c.field;
}

TEST(EditableFields, FirstDisallowedInByteOrder) {
  auto item = proposal(EntityKind::WorkItem);
  // In both refused texts the other member is writable and must be passed over: title in the
  // first, acceptance in the second, where the walk reaches zz only after it.
  EXPECT_EQ(first_disallowed_field(Json::parse(R"({"title":1,"owner":2})"), item), "owner");
  EXPECT_EQ(first_disallowed_field(Json::parse(R"({"acceptance":1,"zz":2})"), item), "zz");
  EXPECT_EQ(first_disallowed_field(Json::parse(R"({"title":1,"paths":2})"), item), std::nullopt);
}

}  // namespace
}  // namespace kiv::source::yaml_mutation
