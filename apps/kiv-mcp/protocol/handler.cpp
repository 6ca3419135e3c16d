#include "kiv-mcp/protocol/handler.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;

constexpr std::string_view kInstructions =
    "KIV is source-first. On shared HTTP, discover project keys with kiv_projects_list and pass project on "
    "every "
    "project call. For isolated workstreams, use kiv_workstream capabilities/list and bind work/session; "
    "unsupported operations are rejected. For legacy projects, start with kiv_project_status and "
    "organization.actions; empty ledgers/intake drafts do not grant readiness. Use kiv_work_prepare with "
    "response_view=action; consume required context and follow the condition, basis, next action and recheck "
    "trigger. Reads persist nothing; on SourceStale explicitly reindex and inspect again. Bind a stable "
    "conversation/session and claim before source transitions; HTTP connections do not select or end work "
    "sessions. Mutations need reviewed expected_revision; completion also needs bound evidence. "
    "Command/report "
    "metadata is never executed. Inspect interrupted-write receipts before retrying. Report compaction from "
    "host "
    "telemetry, keep it enabled, and obtain user approval before changing native windows.";
static_assert(kInstructions.size() == 1002);

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

std::string negotiate_version(const Json& requested) {
  if (const auto* text = requested.get_ptr<const std::string*>()) {
    for (std::string_view v : kProtocolVersions)
      if (*text == v) return *text;
  }
  return std::string(kProtocolVersions[0]);
}

Json server_info(std::string_view protocol_version) {
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", kInstructions}};
}

MessageKind classify(const Json& message) {
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") return MessageKind::Invalid;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    if (id == message.end()) return MessageKind::Notification;
    return valid_id(*id) ? MessageKind::Request : MessageKind::Invalid;
  }
  if (id != message.end() && (message.contains("result") || message.contains("error")))
    return MessageKind::Response;
  return MessageKind::Invalid;
}

Json error_response(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<Json> handle_message(McpServer&, const Json& message, const hub::Principal*) {
  switch (classify(message)) {
    case MessageKind::Notification:
    case MessageKind::Response:
      return std::nullopt;
    case MessageKind::Invalid: {
      const Json id =
          message.is_object() && message.contains("id") && valid_id(message["id"]) ? message["id"] : Json();
      return error_response(id, kInvalidRequest, "Invalid Request");
    }
    case MessageKind::Request:
      break;
  }
  const Json& id = message["id"];
  const auto& method = message["method"].get_ref<const std::string&>();
  if (method == "initialize") {
    const Json params = message.value("params", Json::object());
    const Json requested = params.is_object() ? params.value("protocolVersion", Json()) : Json();
    return result_response(id, server_info(negotiate_version(requested)));
  }
  if (method == "ping") return result_response(id, Json::object());
  return error_response(id, kMethodNotFound, "Method not found");
}

}  // namespace kiv::mcp::protocol
