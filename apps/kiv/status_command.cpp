#include "kiv/status_command.hpp"

namespace kiv::cli {

core::Result<StatusRequest> status_request(const runtime::status::StatusInput& args) {
  if (args.queue && args.view != "action") {
    return core::fail(core::Error::invalid_input("--queue requires --view action"));
  }
  const bool has_selector = !args.work.empty() || args.goal || args.milestone;
  if (args.view == "full" && has_selector) {
    return core::fail(core::Error::invalid_input("scope selectors require --view action or summary"));
  }
  StatusRequest request;
  request.branch = args.branch;
  request.source_sha = args.source_sha;
  request.cached = args.cached;
  if (args.view != "full") request.scope = StatusScope{args.work, args.goal, args.milestone};
  request.action = args.view == "action";
  if (args.queue) request.queue = QueueRequest{*args.queue, args.offset, args.page_size};
  return request;
}

core::Status run_status(Frame&, const runtime::status::StatusInput& input) {
  KIV_TRY(status_request(input));
  return core::fail(core::Error::unsupported_op("status"));
}

core::Status run_ready(Frame&, const runtime::status::ReadyInput&) {
  return core::fail(core::Error::unsupported_op("ready"));
}

}  // namespace kiv::cli
