#include "kiv-mcp/protocol/tool_call_admission.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/domains/tool_catalog.hpp"
#include "kiv-mcp/hub/bounded_echo.hpp"
#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_dispatch.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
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

// The expected revision of an identified write that its module runs to its
// end, or none for any other call.
std::optional<uint64_t> identified_expected_revision(const tools::CalledTool& called, const Json& arguments) {
  if (!called.row || !tools::is_dispatched_write(*called.row)) return std::nullopt;
  const auto request_id = arguments.find("request_id");
  const auto expected = arguments.find("expected_revision");
  if (request_id == arguments.end() || !request_id->is_string() || expected == arguments.end() ||
      !expected->is_number_unsigned())
    return std::nullopt;
  return expected->get<uint64_t>();
}

// What this server last saw of a project's revision rises with every refusal
// and every answer that names one.
void saw_revision(hub::ServedProject& project, uint64_t revision) {
  uint64_t seen = project.revision_seen.load();
  while (seen < revision && !project.revision_seen.compare_exchange_weak(seen, revision)) {
  }
}

// The refusal of an identified write whose expected revision its project has
// already passed, found with one read of the store before the write takes its
// project's turn, so that a stale write never holds its project alone and the
// reads there do not wait behind it. Whatever the executor would refuse the
// call for first (a workstream project, a response view, its own arguments),
// and a store that cannot be read, leave the call to the executor.
std::optional<core::Error> stale_write(const hub::ToolOperations& ops, hub::ServedProject& project,
                                       const tools::CalledTool& called, const Json& arguments,
                                       const hub::Principal* principal) {
  const std::optional<uint64_t> expected = identified_expected_revision(called, arguments);
  if (!expected || !ops.services.stale_write_refusal) return std::nullopt;
  if (project.operation_lock.poisoned || arguments.contains("response_view")) return std::nullopt;
  if (principal && principal->workstreams.contains(project.identity.value_or(""))) return std::nullopt;
  if (const hub::RowFacts* facts = hub::routed_row(ops.routes, called); facts && facts->read_arguments) {
    Json read = arguments;
    read.erase("request_id");
    if (!facts->read_arguments(read)) return std::nullopt;
  }
  const std::string_view client = principal ? std::string_view(principal->id) : std::string_view("stdio");
  auto refusal = ops.services.stale_write_refusal(project.root, project.identity, client,
                                                  arguments["request_id"].get_ref<const std::string&>(),
                                                  called, *expected);
  if (!refusal || !*refusal) return std::nullopt;
  if (principal) {
    if (!ops.services.project_uses_workstreams) return std::nullopt;
    auto organised = ops.services.project_uses_workstreams(project.root);
    if (!organised || *organised) return std::nullopt;
  }
  if (const auto* conflict = (*refusal)->details<core::RevisionConflictDetails>())
    saw_revision(project, conflict->actual);
  return std::move(**refusal);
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
  bool stepped_aside = false;  // the store was read for it once its turn came: it runs when it comes again

  tools::CalledTool called() const { return tools::CalledTool(tool, row); }
  const hub::Principal* client() const { return principal ? &*principal : nullptr; }

  // Asks the limiter for the call's turn: reads share their project's, any
  // other tool takes it alone. False when the call cannot be admitted.
  static bool enqueue(const std::shared_ptr<ToolCallJob>& job) {
    const auto turn = job->called().read_only() ? CallLimiter::Turn::Shared : CallLimiter::Turn::Alone;
    const std::string_view client = job->principal ? std::string_view(job->principal->id) : "stdio";
    CallLimiter::Steps steps = job->limiter->admit(
        client, job->project.get(), turn, [job](std::optional<CallLimiter::Ticket> ticket) {
          if (ticket) return job->run(job, *ticket);
          job->answer.set_value(rpc_error(kInternalError, std::string(kBusy)));
        });
    if (!steps.admitted) return false;
    carry_out(job->limiter, std::move(steps));
    return true;
  }

  void run(const std::shared_ptr<ToolCallJob>& self, const CallLimiter::Ticket& ticket) {
    // A write whose expected revision this server has already seen passed gives its turn back before the
    // store is read for it.
    if (const auto expected = identified_expected_revision(called(), arguments);
        expected && *expected < project->revision_seen.load() && !stepped_aside)
      return step_aside(self, ticket);
    RpcAnswer outcome;
    try {
      // An error may name what the caller sent: long values come back bounded.
      const std::vector<std::string> echoed = hub::long_values(arguments);
      core::Result<hub::ToolResult> ran =
          hub::run_locked_tool_call(*project, called(), std::move(arguments), client(), *operations);
      hub::ToolResult result =
          ran ? std::move(*ran)
              : hub::ToolResult::of_object(core::codec::to_json(core::render_report(ran.error())), true);
      if (result.structured_content && result.structured_content->is_object()) {
        auto revision = result.structured_content->find("project_revision");
        if (revision != result.structured_content->end() && revision->is_number_unsigned())
          saw_revision(*project, revision->get<uint64_t>());
      }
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

  // The call's turn goes back, then the store is read for its refusal; one the
  // store does not refuse after all (a retry whose receipt replays) is
  // admitted again, behind the calls admitted meanwhile.
  void step_aside(const std::shared_ptr<ToolCallJob>& self, const CallLimiter::Ticket& ticket) {
    carry_out(limiter, limiter->finish(ticket));
    stepped_aside = true;
    std::optional<core::Error> stale;
    try {
      stale = stale_write(*operations, *project, called(), arguments, client());
    } catch (...) {
      // Left to the run, which reports it.
    }
    if (stale) {
      project.reset();
      return answer.set_value(error_result(*stale));
    }
    if (!enqueue(self)) answer.set_value(rpc_error(kInternalError, std::string(kBusy)));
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
  if (auto stale = stale_write(*server.operations, *project, called, arguments, principal))
    return error_answer(*stale);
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
      .stepped_aside = false,
  });
  std::future<RpcAnswer> answer = job->answer.get_future();
  if (!ToolCallJob::enqueue(job)) return rpc_error(kInternalError, std::string(kBusy));
  return answer;
}

RpcAnswer call_tool(const McpServer& server, std::string_view name, Json arguments,
                    const hub::Principal* principal) {
  Admission admitted = admit_tool_call(server, name, std::move(arguments), principal);
  RpcAnswer answer = std::holds_alternative<RpcAnswer>(admitted)
                         ? std::move(std::get<RpcAnswer>(admitted))
                         : std::get<std::future<RpcAnswer>>(admitted).get();
  if (!answer && answer.error().code == kInternalError && answer.error().message == kBusy &&
      server.busy_refusals)
    ++*server.busy_refusals;
  return answer;
}

}  // namespace kiv::mcp::protocol
