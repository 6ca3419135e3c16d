/*
 * Turns the read tools' argument records into the inputs of the runtime's operations, and lays
 * those records out for the codec. The conversions copy member by member and check nothing. The
 * layouts decide which members may be left out and in which order an array gives them.
 */
#include "kiv-mcp/args/project_read_args.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"

namespace kiv::mcp::args {

runtime::status::StatusInput status_input_of(const StatusArgs& asked) {
  runtime::status::StatusInput input;
  // Copied only when given, so that an absent view leaves the default StatusInput starts with.
  if (asked.view) input.view = *asked.view;
  input.work = asked.work;
  input.goal = asked.goal;
  input.milestone = asked.milestone;
  input.branch = asked.branch;
  input.source_sha = asked.source_sha;
  return input;
}

runtime::status::ReadyInput ready_input_of(const ReadyArgs& asked) {
  runtime::status::ReadyInput input;
  input.limit = asked.limit;
  input.branch = asked.branch;
  return input;
}

// The response view is no member of the request, so the caller hands it in separately. Without
// one, the default of PrepareArgs stands.
runtime::workflow::PrepareArgs prepare_args_of(const PrepareWorkRequest& asked,
                                               std::optional<std::string> response_view) {
  runtime::workflow::PrepareArgs input;
  input.work = asked.work;
  input.session = asked.session;
  input.branch = asked.branch;
  input.goal = asked.goals;
  input.source_sha = asked.source_sha;
  input.budget = asked.budget;
  if (response_view) input.response_view = std::move(*response_view);
  return input;
}

}  // namespace kiv::mcp::args

namespace kiv::core::codec {

// A default field before fields without one keeps its element in the array form.
KIV_RECORD_LAYOUT(mcp::args::StatusArgs, .min_elements = 6,
                  .fields = {field<&R::view>(), field<&R::work>().defaulted(), field<&R::goal>(),
                             field<&R::milestone>(), field<&R::branch>(), field<&R::source_sha>()});

// The branch comes first in an array, and the limit behind it may be dropped.
KIV_RECORD_LAYOUT(mcp::args::ReadyArgs, .fields = {field<&R::branch>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::WorkArgs,
                  .fields = {field<&R::work>(), field<&R::branch>(), field<&R::source_sha>()});

KIV_RECORD_LAYOUT(mcp::args::SearchArgs, .fields = {field<&R::text>(), field<&R::kind>(), field<&R::status>(),
                                                    field<&R::work>(), field<&R::limit>().defaulted()});

// An empty array is enough here, since no member has to be given.
KIV_RECORD_LAYOUT(mcp::args::WorkGraphRequest, .min_elements = 0,
                  .fields = {field<&R::roots>().defaulted(), field<&R::branch>(),
                             field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::AssessManagementRequest, .fields = {field<&R::work>(), field<&R::branch>()});

// An object may leave the goals out, but an array needs all six elements, because source_sha and
// budget follow the goals and are found by position.
KIV_RECORD_LAYOUT(mcp::args::PrepareWorkRequest, .min_elements = 6,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::branch>(),
                             field<&R::goals>().defaulted(), field<&R::source_sha>(), field<&R::budget>()});

}  // namespace kiv::core::codec
