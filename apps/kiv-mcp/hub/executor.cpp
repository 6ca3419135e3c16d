#include "kiv-mcp/hub/executor.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "core/session/mcp_records.hpp"
#include "core/ulid.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_dispatch.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/response_view/response_view.hpp"

namespace kiv::mcp::hub {
namespace {

using core::Json;

constexpr std::string_view kPoisoned = "MCP project operation lock is poisoned; restart the server";
constexpr std::string_view kWorkstreamOnly =
    "shared workstream operations require kiv_workstream; inspect its capabilities; this legacy operation "
    "was not "
    "executed";

enum class View { Full, Summary, Action };

core::Error invalid(std::string_view text) {
  return core::Error::invalid_input(std::string(text));
}

core::Result<View> take_response_view(Json& arguments, const tools::ToolRow* row) {
  const std::optional<Json> value = take_member(arguments, "response_view");
  if (!value) return View::Full;
  const std::string* text = value->get_ptr<const std::string*>();
  const tools::Views views = row ? row->views : tools::Views::None;
  View view;
  if (text && *text == "full" && views != tools::Views::None) {
    view = View::Full;
  } else if (text && *text == "summary" && views != tools::Views::None) {
    view = View::Summary;
  } else if (text && *text == "action" && views == tools::Views::FullSummaryAction) {
    view = View::Action;
  } else {
    return core::fail(invalid(kResponseViewRule));
  }
  if (view == View::Summary && row->receipt_summary && !arguments.contains("request_id"))
    return core::fail(
        invalid("summary transitions require request_id so the full receipt remains queryable"));
  return view;
}

// A view asked for replaces a successful structured result; everything else
// goes back as the operation made it.
core::Result<ToolResult> shape_answer(ToolResult result, View view, std::string_view tool,
                                      const tools::ToolRow* row, const Json& asked) {
  if (view == View::Full || result.is_error || !result.structured_content) return result;
  Json shaped;
  if (view == View::Summary) {
    shaped = runtime::response_view::shape_response_view(std::move(*result.structured_content));
  } else {
    shaped = std::move(*result.structured_content);
  }
  if (shaped.is_object()) {
    auto inner = shaped.find("response_view");
    if (inner != shaped.end() && inner->is_object()) {
      Json full_result = Json::object();
      if (row && row->receipt_summary) {
        full_result["tool"] = runtime::operations::tool_name(tools::Operation::OperationGet);
        full_result["arguments"] = Json{{"request_id", asked.value("request_id", Json())}};
        full_result["basis"] = "same client and project; recorded full result";
      } else {
        full_result["tool"] = std::string(tool);
        full_result["arguments"] = asked;
        full_result["basis"] = "fresh query; compare project_revision and context_hash";
      }
      (*inner)["full_result"] = std::move(full_result);
    }
  }
  return ToolResult::of_object(std::move(shaped));
}

}  // namespace

core::Status check_argument_size_and_secrets(const Json& arguments) {
  if (core::json::compact_size(arguments) > kMaxToolArgumentBytes)
    return core::fail(invalid("tool arguments exceed 1 MiB"));
  return core::secrets::reject_secret_value(arguments);
}

core::Result<ToolResult> execute_tool_call(const ServedProject& project, const tools::CalledTool& called,
                                           Json arguments, const Principal* principal,
                                           const ToolOperations& ops) {
  const auto& root = project.root;
  const std::string_view tool = called.name;
  const tools::ToolRow* row = called.row;
  const tools::Route route = called.route();
  const ExecutorServices& services = ops.services;
  if (principal) {
    const std::string identity = project.identity.value_or("");
    auto grant = principal->workstreams.find(identity);
    const core::workstream::ReadGrant* held =
        grant == principal->workstreams.end() ? nullptr : &grant->second;
    if (route == tools::Route::Workstream) {
      // The workstream tool takes the same cap and screen as every other tool.
      KIV_TRY(check_argument_size_and_secrets(arguments));
      return ops.routes.run_workstream_tool(root, identity, held, std::move(arguments));
    }
    if (held) return core::fail(core::Error::unsupported_op(std::string(kWorkstreamOnly)));
    KIV_TRY_ASSIGN(const bool organised, services.project_uses_workstreams(root));
    if (organised) return core::fail(core::Error::unsupported_op(std::string(kWorkstreamOnly)));
  }

  KIV_TRY_ASSIGN(const View view, take_response_view(arguments, row));
  const Json asked = arguments;
  if (view == View::Action) arguments["response_view"] = "action";
  KIV_TRY(check_argument_size_and_secrets(arguments));
  const std::string client_id = principal ? principal->id : "stdio";
  auto answered = [&](core::Result<ToolResult> ran) -> core::Result<ToolResult> {
    if (!ran) return ran;
    return shape_answer(std::move(*ran), view, tool, row, asked);
  };

  // The change and receipt tools keep receipts of their own: their module reads the request id.
  if (route == tools::Route::Change || route == tools::Route::Receipt)
    return answered(dispatch_tool(ops.routes, called, root, client_id, std::move(arguments)));

  std::optional<std::string> request_id;
  if (std::optional<Json> given = take_member(arguments, "request_id")) {
    if (!given->is_string()) return core::fail(request_id_type_error());
    if (called.read_only()) return core::fail(invalid("read tools do not take request_id"));
    request_id = given->get<std::string>();
  } else if (principal && !called.read_only()) {
    return core::fail(invalid("shared writes require a stable request_id for outcome recovery"));
  }

  // The one fingerprint of the call, of its arguments as the caller gave them: the binding below rewrites
  // them (a conversation becomes its session), and a retry must find the receipt its first call recorded.
  std::string fingerprint;
  if (request_id) {
    fingerprint = core::session::argument_fingerprint(tool, arguments);
    KIV_TRY_ASSIGN(std::optional<ToolResult> recorded,
                   services.replay_or_reject(root, client_id, *request_id, fingerprint));
    if (recorded) return answered(std::move(*recorded));
  }

  const std::optional<std::string_view> binding_client =
      principal ? std::optional<std::string_view>(principal->id) : std::nullopt;
  KIV_TRY(services.resolve_conversation_binding(root, called, arguments, binding_client));

  if (row && row->waits_gate) {
    auto session = arguments.find("session");
    if (session != arguments.end() && session->is_string()) {
      KIV_TRY_ASSIGN(const std::string project_id, services.read_project_id(root));
      const auto& text = session->get_ref<const std::string&>();
      if (!core::ulid::is_valid(text))
        return core::fail(args::not_an_identifier(std::string(kInvalidSession), "session", *session));
      KIV_TRY(services.ensure_not_waiting(root, project_id, text));
    }
  }

  if (!request_id) return answered(dispatch_tool(ops.routes, called, root, client_id, std::move(arguments)));
  // The arguments are read by the write's row before the started receipt
  // compares the revision, so a wrong argument is reported first, as it is
  // without a request id.
  const RowFacts* facts = routed_row(ops.routes, called);
  if (facts && facts->read_arguments) KIV_TRY(facts->read_arguments(arguments));
  auto run = [&](Identified identified, Json changed) {
    return dispatch_tool(ops.routes, called, root, client_id, std::move(changed), identified);
  };
  return answered(services.run_identified_write(root, client_id, *request_id, called, fingerprint,
                                                std::move(arguments), run));
}

namespace {

// The call with the lock already held. Only an abnormal end under the
// exclusive lock poisons it: readers change nothing.
core::Result<ToolResult> run_held(ServedProject& project, bool exclusive, const tools::CalledTool& tool,
                                  Json arguments, const Principal* principal, const ToolOperations& ops) {
  OperationLock& lock = project.operation_lock;
  if (lock.poisoned) return core::fail(core::Error::storage(std::string(kPoisoned)));
  // The identity is read from a store of an older schema as it is, so only
  // the registered project's store is upgraded: before any other read on the
  // way, so that the call upgrades it (a read where it may) rather than a read refusing it.
  KIV_TRY(verify_registered_identity(project, ops.services.read_project_id));
  KIV_TRY(tool.read_only() ? project::upgrade_store_for_read(project.root)
                           : project::upgrade_store_for_write(project.root));
  std::string what;
  try {
    core::Result<ToolResult> ran = execute_tool_call(project, tool, std::move(arguments), principal, ops);
    if (!ran) return core::fail(project::reword_older_schema(project.root, std::move(ran).error()));
    return ran;
  } catch (const std::exception& e) {
    what = fmt::format("tool call ended abnormally: {}", e.what());
  } catch (...) {
    what = "tool call ended abnormally";
  }
  if (exclusive) lock.poisoned = true;
  return core::fail(core::Error::storage(std::move(what)));
}

}  // namespace

core::Result<ToolResult> run_locked_tool_call(ServedProject& project, const tools::CalledTool& tool,
                                              Json arguments, const Principal* principal,
                                              const ToolOperations& ops) {
  if (tool.read_only()) {
    std::shared_lock held(project.operation_lock.mutex);
    return run_held(project, false, tool, std::move(arguments), principal, ops);
  }
  std::unique_lock held(project.operation_lock.mutex);
  return run_held(project, true, tool, std::move(arguments), principal, ops);
}

}  // namespace kiv::mcp::hub
