#include "kiv/status_command.hpp"

#include "kiv/record_fields.hpp"

namespace kiv::cli {

std::expected<StatusArgs, core::args::ParseError> read_status_args(const core::args::Matches& m) {
  StatusArgs args;
  args.queue = optional_text(m, "queue");
  auto offset = m.number("offset");
  if (!offset) return std::unexpected(missing_field("offset"));
  args.offset = *offset;
  auto page_size = m.number("page-size");
  if (!page_size) return std::unexpected(missing_field("page_size"));
  args.page_size = static_cast<uint16_t>(*page_size);  // the grammar bounds it to 1..=100
  auto view = m.text("view");
  if (!view) return std::unexpected(missing_field("view"));
  args.view = std::string(*view);
  args.work = m.texts("work");
  args.goal = optional_text(m, "goal");
  args.milestone = optional_text(m, "milestone");
  args.branch = optional_text(m, "branch");
  args.cached = m.flag("cached");
  args.source_sha = optional_text(m, "source-sha");
  return args;
}

std::expected<ReadyArgs, core::args::ParseError> read_ready_args(const core::args::Matches& m) {
  ReadyArgs args;
  auto limit = m.number("limit");
  if (!limit) return std::unexpected(missing_field("limit"));
  args.limit = *limit;
  args.branch = optional_text(m, "branch");
  args.cached = m.flag("cached");
  return args;
}

core::Result<StatusRequest> status_request(const StatusArgs& args) {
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

CommandOutcome run_status_command(const GlobalOptions&, const core::args::Matches& matches) {
  auto args = read_status_args(matches);
  if (!args) return std::unexpected(std::move(args).error());
  auto request = status_request(*args);
  if (!request) return core::Status(std::unexpected(std::move(request).error()));
  return not_implemented(matches);
}

CommandOutcome run_ready_command(const GlobalOptions&, const core::args::Matches& matches) {
  auto args = read_ready_args(matches);
  if (!args) return std::unexpected(std::move(args).error());
  return not_implemented(matches);
}

}  // namespace kiv::cli
