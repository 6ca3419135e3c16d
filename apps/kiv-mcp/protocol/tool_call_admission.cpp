#include "kiv-mcp/protocol/tool_call_admission.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/domains/tool_catalog.hpp"
#include "kiv-mcp/hub/bounded_echo.hpp"
#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/protocol/blocking_pool.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;

constexpr std::string_view kBothOrNeither = "provide both child_tool and arguments, or neither for discovery";
constexpr std::string_view kNoClient = "authenticated client required";
constexpr std::string_view kBusy = "MCP service busy; retry after inspecting any prior write receipt";
constexpr std::string_view kWorkerFailed = "MCP domain worker failed: ";

RpcAnswer structured(Json value, bool is_error = false) {
  return hub::ToolResult::of_object(std::move(value), is_error).to_json();
}

RpcAnswer error_answer(const core::Error& error) {
  return error_result(error);
}

// Everything one admitted call owns while it waits for its turn and runs on a tool-call thread.
struct ToolCallJob {
  std::shared_ptr<CallLimiter> limiter;
  std::shared_ptr<hub::ServedProject> project;
  std::string tool;
  const tools::ToolRow* row;  // the tool's row, looked up once at admission
  Json arguments;
  std::optional<hub::Principal> principal;
  std::shared_ptr<const hub::ToolOperations> operations;
  std::promise<RpcAnswer> answer;

  void run(const CallLimiter::Ticket& ticket) {
    RpcAnswer outcome;
    try {
      // An error may name what the caller sent: long values come back bounded.
      const std::vector<std::string> echoed = hub::long_values(arguments);
      core::Result<hub::ToolResult> ran =
          hub::run_locked_tool_call(*project, tools::CalledTool(tool, row), std::move(arguments),
                                    principal ? &*principal : nullptr, *operations);
      hub::ToolResult result =
          ran ? std::move(*ran)
              : hub::ToolResult::of_object(core::codec::to_json(core::render_report(ran.error())), true);
      outcome = RpcAnswer(hub::bound_echoes(std::move(result), echoed).to_json());
    } catch (const std::exception& e) {
      outcome = rpc_error(kInternalError, std::string(kWorkerFailed) + e.what());
    } catch (...) {
      outcome = rpc_error(kInternalError, std::string(kWorkerFailed) + "the tool call ended abnormally");
    }
    // The turn and the project go back before the answer does, so that a
    // client's next call never finds them still held by this one.
    project.reset();
    carry_out(limiter, limiter->finish(ticket));
    answer.set_value(std::move(outcome));
  }

  // Starts the calls the limiter lets run, each on a tool-call thread, and
  // answers those that gave way as busy.
  static void carry_out(const std::shared_ptr<CallLimiter>& limiter, CallLimiter::Steps steps) {
    for (CallLimiter::Call& refused : steps.refuse) refused(std::nullopt);
    for (auto& [call, ticket] : steps.start) {
      auto shared = std::make_shared<CallLimiter::Call>(std::move(call));
      core::Status submitted = tool_call_pool().submit([shared, ticket] { (*shared)(ticket); });
      if (submitted) continue;
      // No thread could start: the call is answered as busy and its turn goes back.
      (*shared)(std::nullopt);
      carry_out(limiter, limiter->finish(ticket));
    }
  }
};

// The discovery answer of a domain called without a child.
RpcAnswer discover_domain(const McpServer& server, std::string_view domain, const std::optional<Json>& key,
                          const hub::Principal* principal) {
  const bool shared = server.registry != nullptr;
  if (shared && key) {
    if (!principal) return rpc_error(kInvalidParams, std::string(kNoClient));
    auto authorized =
        hub::authorize_project(*server.registry, *principal, key->get_ref<const std::string&>(), false);
    if (!authorized)
      return rpc_error(kInternalError, core::codec::to_text(core::render_report(authorized.error())));
  }
  return structured(domains::domain_discovery_result(domain, domains::flat_catalog(shared), shared));
}

}  // namespace

Json error_result(const core::Error& error) {
  return hub::ToolResult::of_object(core::codec::to_json(core::render_report(error)), true).to_json();
}

bool is_metadata_protocol_version(std::optional<std::string_view> version) {
  return version && *version >= std::string_view("2026-07-28");
}

Admission admit_tool_call(const McpServer& server, std::string_view name, Json arguments,
                          const hub::Principal* principal) {
  const bool shared = server.registry != nullptr;
  if (!domains::is_callable_tool(shared, name) && !domains::is_domain_tool(name))
    return rpc_error(kMethodNotFound, "unknown KIV tool");
  if (!arguments.is_object()) arguments = Json::object();

  std::string tool(name);
  if (const domains::Domain* domain = domains::find_domain(name)) {
    std::optional<Json> key;
    if (shared) {
      key = hub::take_member(arguments, "project");
      if (key && !key->is_string()) key.reset();
    }
    std::optional<Json> child = hub::take_member(arguments, "child_tool");
    if (child && !child->is_string()) child.reset();
    std::optional<Json> child_arguments = hub::take_member(arguments, "arguments");
    if (child_arguments && !child_arguments->is_object()) child_arguments.reset();
    if (!child) {
      if (child_arguments || !arguments.empty())
        return rpc_error(kInvalidParams, std::string(kBothOrNeither));
      return discover_domain(server, domain->name, key, principal);
    }
    if (!child_arguments) return rpc_error(kInvalidParams, std::string(kBothOrNeither));
    const auto& child_name = child->get_ref<const std::string&>();
    if (std::find(domain->children.begin(), domain->children.end(), child_name) == domain->children.end())
      return rpc_error(kInvalidParams, "child_tool is not a member of this domain");
    tool = child_name;
    arguments = std::move(*child_arguments);
    if (key) arguments["project"] = std::move(*key);
  }

  const tools::CalledTool called(tool);
  // Every bound of the tool's published schema is checked here, before the call takes a permit, a lock, a
  // receipt or a revision: a refused call writes nothing. The size cap and the secret screen the tool runs
  // first still come first, so that a refusal never echoes a secret. The scoped-read tool, which writes
  // nothing, keeps its own admission: a client of another protocol version or action learns `Unsupported`
  // from it, which its published `const` and `enum` would turn into a schema error.
  core::Status fits;
  if (called.route() != tools::Route::Workstream)
    fits = domains::check_tool_arguments(shared, tool, arguments);
  if (!fits)
    if (core::Status screened = hub::check_argument_size_and_secrets(arguments); !screened)
      fits = std::move(screened);

  std::shared_ptr<hub::ServedProject> project;
  if (shared) {
    if (!principal) return rpc_error(kInvalidParams, std::string(kNoClient));
    if (called.route() == tools::Route::Registry) {
      if (!arguments.empty()) return rpc_error(kInvalidParams, "project catalog takes no arguments");
      return structured(hub::projects_list_result(*server.registry, *principal));
    }
    std::optional<Json> key = hub::take_member(arguments, "project");
    if (!key || !key->is_string())
      return error_answer(core::Error::invalid_input("shared MCP calls require an explicit project key"));
    auto authorized = hub::authorize_project(*server.registry, *principal, key->get_ref<const std::string&>(),
                                             !called.read_only());
    if (!authorized) return error_answer(authorized.error());
    project = std::move(*authorized);
  } else {
    project = server.project;
    if (!project) return error_answer(core::Error::storage("this MCP server serves no project"));
  }

  // A server wired without operations runs no tool.
  if (!server.operations) return error_answer(core::Error::unsupported_op(tool));
  if (!fits) return error_answer(fits.error());
  if (!server.call_limiter) return rpc_error(kInternalError, std::string(kBusy));

  auto job = std::make_shared<ToolCallJob>(ToolCallJob{
      .limiter = server.call_limiter,
      .project = project,
      .tool = std::move(tool),
      .row = called.row,
      .arguments = std::move(arguments),
      .principal = principal ? std::optional<hub::Principal>(*principal) : std::nullopt,
      .operations = server.operations,
      .answer = {},
  });
  std::future<RpcAnswer> answer = job->answer.get_future();
  // Reads share their project's turn; any other tool takes it alone.
  const auto turn = called.read_only() ? CallLimiter::Turn::Shared : CallLimiter::Turn::Alone;
  CallLimiter::Steps steps =
      server.call_limiter->admit(principal ? std::string_view(principal->id) : std::string_view("stdio"),
                                 project.get(), turn, [job](std::optional<CallLimiter::Ticket> ticket) {
                                   if (ticket) return job->run(*ticket);
                                   job->answer.set_value(rpc_error(kInternalError, std::string(kBusy)));
                                 });
  if (!steps.admitted) return rpc_error(kInternalError, std::string(kBusy));
  ToolCallJob::carry_out(server.call_limiter, std::move(steps));
  return answer;
}

RpcAnswer call_tool(const McpServer& server, std::string_view name, Json arguments,
                    const hub::Principal* principal) {
  Admission admitted = admit_tool_call(server, name, std::move(arguments), principal);
  if (auto* answer = std::get_if<RpcAnswer>(&admitted)) return std::move(*answer);
  return std::get<std::future<RpcAnswer>>(admitted).get();
}

}  // namespace kiv::mcp::protocol
