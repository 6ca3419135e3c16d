#include "kiv-mcp/lifecycle/session_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::mcp::lifecycle {

runtime::session::ResumeInput resume_input(const Resume& a) {
  using store::sessions::ResumeClaimMode;
  runtime::session::ResumeInput input{.from_session = a.session,
                                      .agent = a.agent,
                                      .provider = a.provider,
                                      .model = a.model,
                                      .claim = a.claim == ResumeClaimMode::Acquire,
                                      .no_claim = a.claim == ResumeClaimMode::None,
                                      .ttl_ms = a.ttl_ms,
                                      .expected_revision = a.expected_revision,
                                      .path = a.paths,
                                      .tag = a.tags,
                                      .goal = a.goals,
                                      .source_sha = a.source_sha};
  if (a.budget) input.budget = *a.budget;  // a null budget is the default
  return input;
}

}  // namespace kiv::mcp::lifecycle

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::lifecycle::Resume,
                  .fields = {field<&R::session, AsUlid>(), field<&R::conversation>(), field<&R::agent>(),
                             field<&R::provider>(), field<&R::model>(), field<&R::expected_revision>(),
                             field<&R::claim>().defaulted(), field<&R::ttl_ms>(), field<&R::budget>(),
                             field<&R::source_sha>(), field<&R::paths>(), field<&R::tags>(),
                             field<&R::goals>().defaulted()});

KIV_RECORD_LAYOUT(mcp::lifecycle::Claim,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::action>(), field<&R::claim, AsUlid>(), field<&R::ttl_ms>()});

}  // namespace kiv::core::codec
