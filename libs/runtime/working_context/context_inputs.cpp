/*
 * Turns the inputs of the context commands into requests of the context library and lays out the
 * records those inputs are read from. Compile and delta share one choice of baseline, so both rank
 * a checkpoint and a revision alike. The builders copy values without checking them; what is read
 * as a ULID is settled in the layouts.
 */
#include "runtime/working_context/context_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::runtime::working_context {
using kiv::context::request::ContextRequest;

kiv::context::request::DeltaBaseline delta_baseline(const std::optional<std::string>& checkpoint,
                                                    const std::optional<uint64_t>& after_revision) {
  using kiv::context::request::DeltaBaseline;
  // If both are given the checkpoint wins and the revision is dropped without an error. Presence
  // is what counts: after_revision 0 is a baseline at revision 0, not the automatic one.
  if (checkpoint) return DeltaBaseline::checkpoint(*checkpoint);
  if (after_revision) return DeltaBaseline::at_revision(*after_revision);
  return DeltaBaseline::automatic();
}

ContextRequest context_request(const CompileInput& input) {
  // A null budget becomes the default, while a budget of 0 is passed on as 0. Paths and tags stay
  // optional, so "not given" remains distinct from an empty list. The branch is copied as an id;
  // compile_work_context clears it again on the fork road.
  return ContextRequest{.work_item_key = input.work,
                        .session_id = input.session,
                        .detached = input.detached,
                        .agent_id = input.agent,
                        .branch_id = input.branch,
                        .goal_keys = input.goal,
                        .paths = input.path,
                        .tags = input.tag,
                        .source_sha = input.source_sha,
                        .intent = input.intent.value_or(std::string(kiv::context::request::kDefaultIntent)),
                        .token_budget = input.budget.value_or(kiv::context::kDefaultTokenBudget),
                        .delta_baseline = delta_baseline(input.checkpoint, input.after_revision)};
}

kiv::context::delta::DeltaRequest delta_request(const DeltaInput& input) {
  return {.work_item_key = input.work,
          .agent_id = input.agent,
          .baseline = delta_baseline(input.checkpoint, input.after_revision),
          .session_id = input.session,
          .event_limit = input.event_limit,
          .entity_limit_per_source = input.entity_limit};
}

kiv::context::bootstrap::BootstrapRequest bootstrap_request(const BootstrapInput& input) {
  // The budget is not optional here, so the record's own default has already filled it and no
  // fallback is needed.
  return {.work_item_key = input.work,
          .session_id = input.session,
          .agent_id = input.agent,
          .token_budget = input.budget};
}

}  // namespace kiv::runtime::working_context

namespace kiv::core::codec {

using runtime::working_context::BootstrapInput;
using runtime::working_context::BranchContextCommandInput;
using runtime::working_context::CompileInput;
using runtime::working_context::DeltaInput;

// The two limits are not optional members; defaulted() lets a caller leave them out and keep the
// record's values.
KIV_RECORD_LAYOUT(DeltaInput,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::agent>(),
                             field<&R::checkpoint, AsUlid>(), field<&R::after_revision>(),
                             field<&R::event_limit>().defaulted(), field<&R::entity_limit>().defaulted()});

// The lists are keyed by the names the compile tool publishes; the command
// line's `--goal`, `--path` and `--tag` name these keys. Every field may be
// left off the array form.
KIV_RECORD_LAYOUT(CompileInput, .min_elements = 0,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(),
                             field<&R::detached>().defaulted(), field<&R::agent>(), field<&R::branch>(),
                             field<&R::goal>("goals").defaulted(), field<&R::path>("paths"),
                             field<&R::tag>("tags"), field<&R::source_sha>(), field<&R::intent>(),
                             field<&R::budget>(), field<&R::checkpoint, AsUlid>(),
                             field<&R::after_revision>()});

KIV_RECORD_LAYOUT(BootstrapInput, .fields = {field<&R::work>(), field<&R::session, AsUlid>(),
                                             field<&R::agent>(), field<&R::budget>().defaulted()});

// The compile options lie beside `reference` in the same object, not under a `context` key, so
// they keep the key names of the compile layout, such as `goals`.
KIV_RECORD_LAYOUT(BranchContextCommandInput, .fields = {field<&R::reference>(), flattened<&R::context>()});

}  // namespace kiv::core::codec
