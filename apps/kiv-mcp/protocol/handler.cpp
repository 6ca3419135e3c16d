#include "kiv-mcp/protocol/handler.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/text_reader.hpp"
#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/domains/tool_catalog.hpp"
#include "kiv-mcp/hub/bounded_echo.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/protocol/tool_call_admission.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;

// The shared HTTP server's: its callers first find the project they call.
constexpr std::string_view kSharedInstructions =
    "KIV is source-first. On shared HTTP, discover project keys with kiv_projects_list and pass project on "
    "every project call. For isolated workstreams, use kiv_workstream capabilities/list and bind "
    "work/session; "
    "unsupported operations are rejected. For legacy projects, start with kiv_project_status and "
    "organization.actions; empty ledgers/intake drafts do not grant readiness. Use kiv_work_prepare with "
    "response_view=action; consume required context and follow the condition, basis, next action and recheck "
    "trigger. Reads persist nothing; on SourceStale explicitly reindex and inspect again. Bind a stable "
    "conversation/session and claim before source transitions; HTTP connections do not select or end work "
    "sessions. Mutations need reviewed expected_revision; completion also needs bound evidence. "
    "Command/report "
    "metadata is never executed. Inspect interrupted-write receipts before retrying. Report compaction from "
    "host telemetry, keep it enabled, and obtain user approval before changing native windows.";
static_assert(kSharedInstructions.size() == 1002);
// The stdio server's: one project, none of the shared mode's tools. Hosts show a model only the
// opening of this text, so it starts with what such a caller does first.
constexpr std::string_view kStdioInstructions =
    "KIV is source-first. This stdio server serves one project; calls take no project argument. Start with "
    "kiv_project_status and its organization.actions; empty ledgers/intake drafts do not grant readiness. "
    "Use "
    "kiv_work_prepare with response_view=action; consume required context and follow the condition, basis, "
    "next action and recheck trigger. Bind a stable conversation/session and claim before source "
    "transitions. "
    "Reads persist nothing; on SourceStale explicitly reindex and inspect again. Mutations need reviewed "
    "expected_revision; completion also needs bound evidence. Command/report metadata is never executed. "
    "Inspect interrupted-write receipts before retrying. Report compaction from host telemetry, keep it "
    "enabled, and obtain user approval before changing native windows.";

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kNoNextCursor = "this tool catalog has no next cursor";

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

// The lexical pass of refused_request_id: each step gives the place past what
// it passed over, or kBroken where the text's structure is broken.
constexpr size_t kBroken = std::string_view::npos;

size_t skip_space(std::string_view text, size_t p) {
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  return p;
}

// A string at its opening quote, up to its closing one: a backslash takes the
// byte after it, and nothing else is checked.
size_t skip_string(std::string_view text, size_t p) {
  for (++p; p < text.size(); ++p) {
    if (text[p] == '\\')
      ++p;
    else if (text[p] == '"')
      return p + 1;
  }
  return kBroken;
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A value that is not a container: a string, a run of the bytes numbers are
// written with, or one of the words true, false and null.
size_t skip_scalar(std::string_view text, size_t p) {
  if (p >= text.size()) return kBroken;
  if (text[p] == '"') return skip_string(text, p);
  if (text[p] == '-' || (text[p] >= '0' && text[p] <= '9')) {
    while (p < text.size() && is_number_byte(text[p])) ++p;
    return p;
  }
  for (std::string_view word : {"true", "false", "null"})
    if (text.substr(p, word.size()) == word) return p + word.size();
  return kBroken;
}

// A container at its opening bracket, up to the bracket that closes it, in a
// loop however deep it nests. Its scalars are passed over as skip_scalar
// passes them; its punctuation is checked as far as it can be without
// knowing which kind of container each level is: each kind of bracket is
// counted on its own and never closes more than it opened, a comma stands
// after a value and before another, a colon after a string that begins an
// entry and before a value. The kinds of the levels are not paired.
size_t skip_container(std::string_view text, size_t p) {
  enum class After { Open, Comma, Colon, Value, Key };  // what the last token was
  size_t lists = 0;
  size_t objects = 0;
  After after = After::Colon;  // the container itself is the value that follows
  while ((p = skip_space(text, p)) < text.size()) {
    const char c = text[p];
    const bool starts_entry = after == After::Open || after == After::Comma;
    const bool value_may_follow = starts_entry || after == After::Colon;
    if (c == '[' || c == '{') {
      if (!value_may_follow) return kBroken;
      ++(c == '[' ? lists : objects);
      after = After::Open;
      ++p;
    } else if (c == ']' || c == '}') {
      size_t& open = c == ']' ? lists : objects;
      if (open == 0 || after == After::Comma || after == After::Colon) return kBroken;
      --open;
      ++p;
      if (lists + objects == 0) return p;
      after = After::Value;
    } else if (c == ',') {
      if (after != After::Value && after != After::Key) return kBroken;
      after = After::Comma;
      ++p;
    } else if (c == ':') {
      if (after != After::Key) return kBroken;
      after = After::Colon;
      ++p;
    } else {
      if (!value_may_follow) return kBroken;
      p = skip_scalar(text, p);
      if (p == kBroken) return kBroken;
      after = c == '"' && starts_entry ? After::Key : After::Value;
    }
  }
  return kBroken;
}

size_t skip_value(std::string_view text, size_t p) {
  if (p < text.size() && (text[p] == '[' || text[p] == '{')) return skip_container(text, p);
  return skip_scalar(text, p);
}

// Whether a key, as it stands in the text with its quotes, reads as `id`. Its
// escapes are read strictly: one that does not read makes it another key.
bool key_is_id(std::string_view key) {
  if (key == R"("id")") return true;
  // Each of the key's two characters takes at most six bytes escaped.
  if (key.size() > 14 || key.find('\\') == std::string_view::npos) return false;
  core::json::TextReader reader(key);
  std::string scratch;  // within the short string's own room
  std::string_view decoded;
  return reader.string_view(decoded, scratch) && reader.at_end() && decoded == "id";
}

// The id a value as it stands in the text gives, read strictly: none unless
// the whole of it reads as a string or an integer.
Json strict_id(std::string_view value) {
  if (value.empty() || value[0] == '[' || value[0] == '{') return Json();
  core::json::TextReader reader(value);
  auto read = reader.scalar();
  if (!read || !reader.at_end() || !valid_id(*read)) return Json();
  return std::move(*read);
}

// Built member by member: a braced list would copy the result, which may be large.
Json result_response(const Json& id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

bool is_supported(const Json& version) {
  const auto* text = version.get_ptr<const std::string*>();
  if (!text) return false;
  for (std::string_view v : kProtocolVersions)
    if (*text == v) return true;
  return false;
}

Json supported_versions() {
  Json list = Json::array();
  for (std::string_view v : kProtocolVersions) list.push_back(v);
  return list;
}

// A value that reads as client capabilities: an object whose known members
// have their published shapes.
bool reads_as_client_capabilities(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (key == "experimental" || key == "sampling" || key == "elicitation" || key == "tasks" ||
        key == "extensions") {
      if (!member.is_object()) return false;
    } else if (key == "roots") {
      if (!member.is_object()) return false;
      auto changed = member.find("listChanged");
      if (changed != member.end() && !changed->is_boolean()) return false;
    }
  }
  return true;
}

// The names of the required `_meta` keys that are missing or malformed, joined.
std::string missing_metadata(const Json* meta) {
  std::string missing;
  auto name = [&](std::string_view key) {
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  const Json* version = nullptr;
  const Json* capabilities = nullptr;
  if (meta) {
    if (auto it = meta->find(kMetaVersion); it != meta->end()) version = &*it;
    if (auto it = meta->find(kMetaCapabilities); it != meta->end()) capabilities = &*it;
  }
  if (!version || !version->is_string()) name(kMetaVersion);
  if (!capabilities || !reads_as_client_capabilities(*capabilities)) name(kMetaCapabilities);
  return missing;
}

// The method's own name, bounded like every echo of what a caller sent.
RpcAnswer refused(std::string_view method) {
  return rpc_error(kMethodNotFound, hub::bounded_echo(method));
}

Json discovery_result(const McpServer& server) {
  Json info = server_info(server, kPreferredProtocolVersion);
  return Json{{"supportedVersions", supported_versions()},
              {"capabilities", std::move(info["capabilities"])},
              {"instructions", std::move(info["instructions"])},
              {"_meta", {{kMetaServerInfo, std::move(info["serverInfo"])}}},
              {"ttlMs", 0},
              {"cacheScope", "private"},
              {"resultType", "complete"}};
}

bool has_cursor(const Json& params) {
  if (!params.is_object()) return false;
  auto cursor = params.find("cursor");
  return cursor != params.end() && !cursor->is_null();
}

RpcAnswer list_tools(const McpServer& server, const Json& params) {
  if (has_cursor(params)) return rpc_error(kInvalidParams, std::string(kNoNextCursor));
  Json tools = Json::array();
  for (schema::Tool& tool : domains::tool_catalog(server.registry != nullptr))
    tools.push_back(schema::to_json(std::move(tool)));
  return Json{{"tools", std::move(tools)}};
}

RpcAnswer answer_tool_call(const McpServer& server, Json& params, const hub::Principal* principal) {
  auto name = params.is_object() ? params.find("name") : params.end();
  if (name == params.end() || !name->is_string())
    return rpc_error(kInvalidParams, "tools/call requires a tool name");
  Json arguments = Json::object();
  if (auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) return rpc_error(kInvalidParams, "tools/call arguments must be an object");
    arguments = std::move(*given);
  }
  return call_tool(server, name->get_ref<const std::string&>(), std::move(arguments), principal);
}

bool carries_result_type(std::string_view method) {
  return method == "tools/list" || method == "tools/call" || method == "completion/complete" ||
         method == "prompts/list" || method == "resources/list" || method == "resources/templates/list";
}

// What the checks that precede dispatch find out about a request.
struct RequestFacts {
  bool metadata_request = false;  // answered by the rules of the metadata revision
  bool result_type = false;       // its list and call results carry resultType
};

// The version and metadata checks of every request but `initialize`.
std::expected<RequestFacts, RpcError> check_request(std::string_view method, const Json& params,
                                                    McpSession* session) {
  const Json* meta = nullptr;
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  const Json* meta_version = nullptr;
  if (meta) {
    auto it = meta->find(kMetaVersion);
    if (it != meta->end()) meta_version = &*it;
  }
  std::optional<std::string_view> effective;
  if (meta_version) {
    if (meta_version->is_string()) effective = meta_version->get_ref<const std::string&>();
  } else if (session && session->protocol_version) {
    effective = *session->protocol_version;
  }

  if (meta_version && !is_supported(*meta_version))
    return std::unexpected(
        RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                 Json{{"requested", meta_version->is_string()
                                        ? Json(hub::bounded_echo(meta_version->get_ref<const std::string&>()))
                                        : *meta_version},
                      {"supported", supported_versions()}}});

  RequestFacts facts;
  facts.result_type = is_metadata_protocol_version(effective);
  facts.metadata_request = facts.result_type;
  // A session neither initialized nor opened by metadata takes only ping without the check.
  const bool unopened = session && !session->peer && !session->metadata && method != "ping";
  const bool check = method == "server/discover" || (session && session->metadata) || unopened ||
                     (meta_version && facts.result_type);
  if (check) {
    const std::string missing = missing_metadata(meta);
    if (!missing.empty())
      return std::unexpected(RpcError{
          kInvalidParams, "request _meta is missing or has malformed required fields: " + missing, {}});
    facts.metadata_request = true;
    if (unopened) session->metadata = true;
  }
  return facts;
}

// The id an answer to this message carries: its own when valid, else null.
Json answer_id(const Json& message) {
  if (!message.is_object()) return Json();
  auto id = message.find("id");
  return id != message.end() && valid_id(*id) ? *id : Json();
}

bool is_batch_initialize(const Json& message) {
  return message.is_object() && message.value("method", Json()) == "initialize";
}

}  // namespace

std::string negotiate_version(const Json& requested) {
  if (is_supported(requested) && !is_metadata_protocol_version(requested.get_ref<const std::string&>()))
    return requested.get<std::string>();
  return std::string(kPreferredProtocolVersion);
}

Json server_info(const McpServer& server, std::string_view protocol_version) {
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", server.registry ? kSharedInstructions : kStdioInstructions}};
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

Json invalid_request_response(const Json& id) {
  return error_response(id, kInvalidRequest, "Invalid Request");
}

Json error_response(const Json& id, const RpcError& error) {
  Json response = error_response(id, error.code, error.message);
  if (error.data) response["error"]["data"] = *error.data;
  return response;
}

RpcAnswer handle_request(const McpServer& server, std::string_view method, Json params,
                         const hub::Principal* principal, McpSession* session) {
  if (method == "initialize") {
    const Json requested = params.is_object() ? params.value("protocolVersion", Json()) : Json();
    std::string agreed = negotiate_version(requested);
    // A metadata session stays one: its later requests still carry their metadata.
    if (session) {
      session->peer = params;
      session->protocol_version = agreed;
    }
    return server_info(server, agreed);
  }
  auto facts = check_request(method, params, session);
  if (!facts) return std::unexpected(std::move(facts.error()));

  RpcAnswer answer;
  if (method == "ping") {
    answer = facts->metadata_request ? refused(method) : RpcAnswer(Json::object());
  } else if (method == "server/discover") {
    return discovery_result(server);
  } else if (method == "tools/list") {
    answer = list_tools(server, params);
  } else if (method == "tools/call") {
    answer = answer_tool_call(server, params, principal);
  } else if (method == "completion/complete") {
    answer = Json{{"completion", {{"values", Json::array()}}}};
  } else if (method == "prompts/list") {
    answer = Json{{"prompts", Json::array()}};
  } else if (method == "resources/list") {
    answer = Json{{"resources", Json::array()}};
  } else if (method == "resources/templates/list") {
    answer = Json{{"resourceTemplates", Json::array()}};
  } else {
    answer = refused(method);
  }
  if (answer && carries_result_type(method) && facts->result_type) (*answer)["resultType"] = "complete";
  return answer;
}

namespace {

// An answer that its room could not hold: its size, and the tool result of
// a call that may have written, whose outcome is kept.
struct Unfit {
  size_t size = 0;
  std::optional<Json> ran;
};

// The compact text of `value`, whose size (compact_size) is `size`, in a
// buffer of that size: text that grows as it is written holds up to twice
// its size, and both buffers while it grows.
std::string written(const Json& value, size_t size) {
  std::string text;
  text.reserve(size);
  core::json::append_compact(text, value);
  return text;
}

// Whether the message is a tool call that may write: a call of a tool that
// does not only read, or of a domain whose named child does not.
bool may_write(const Json& message) {
  if (!message.is_object() || message.value("method", Json()) != "tools/call") return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return false;
  std::string_view called = name->get_ref<const std::string&>();
  if (const domains::Domain* domain = domains::find_domain(called)) {
    if (domains::only_reads(*domain)) return false;
    const auto arguments = params->find("arguments");
    if (arguments == params->end() || !arguments->is_object()) return false;
    const auto child = arguments->find("child_tool");
    // Without a child the domain answers its manifest; a child that is no string is refused.
    if (child == arguments->end() || !child->is_string()) return false;
    called = child->get_ref<const std::string&>();
  }
  return !tools::CalledTool(called).read_only();
}

// The answer to one message, kept when `fits` allows its size; one it does
// not allow is dropped before it is written out, and `unfit` tells of it.
std::optional<std::string> answer_if_fits(McpServer& server, Json message, const hub::Principal* principal,
                                          McpSession* session, const std::function<bool(size_t)>& fits,
                                          std::optional<Unfit>& unfit) {
  auto kept = [&](std::string text) -> std::optional<std::string> {
    if (fits(text.size())) return text;
    unfit = Unfit{text.size(), std::nullopt};
    return std::nullopt;
  };
  switch (classify(message)) {
    case MessageKind::Notification:
    case MessageKind::Response:
      return std::nullopt;
    case MessageKind::Invalid: {
      const Json id =
          message.is_object() && message.contains("id") && valid_id(message["id"]) ? message["id"] : Json();
      return kept(core::json::compact(invalid_request_response(id)));
    }
    case MessageKind::Request:
      break;
  }
  const bool writes = may_write(message);
  const Json& id = message["id"];
  const auto& method = message["method"].get_ref<const std::string&>();
  auto params = message.find("params");
  Json given = params != message.end() ? std::move(*params) : Json::object();

  // A listing is answered with the written text of its composition, which is
  // exactly what writing the value handle_request makes would give.
  if (method == "tools/list") {
    auto facts = check_request(method, given, session);
    if (!facts) return kept(core::json::compact(error_response(id, facts.error())));
    if (has_cursor(given))
      return kept(core::json::compact(error_response(id, kInvalidParams, kNoNextCursor)));
    constexpr std::string_view kOpen = "{\"id\":";
    const std::string_view result = facts->result_type
                                        ? R"(,"jsonrpc":"2.0","result":{"resultType":"complete","tools":)"
                                        : R"(,"jsonrpc":"2.0","result":{"tools":)";
    const std::string& listed =
        domains::listed_tools_text(server.registry != nullptr, domains::exposure_mode());
    std::string line;
    line.reserve(kOpen.size() + core::json::compact_size(id) + result.size() + listed.size() + 2);
    line += kOpen;
    core::json::append_compact(line, id);
    line += result;
    line += listed;
    line += "}}";
    return kept(std::move(line));
  }

  RpcAnswer answer = handle_request(server, method, std::move(given), principal, session);
  if (!answer) return kept(core::json::compact(error_response(id, answer.error())));
  Json response = result_response(id, std::move(*answer));
  // Measured before it is written out, so that an answer too large is never held as text.
  const size_t size = core::json::compact_size(response);
  if (fits(size)) return written(response, size);
  unfit = Unfit{size, std::nullopt};
  if (writes && response["result"].is_object()) unfit->ran = std::move(response["result"]);
  return std::nullopt;
}

constexpr std::string_view kOmitted =
    "this call ran, but its whole answer did not fit the room left for it: the members beside this one are "
    "the short members of its outcome, the rest is not kept. Do not send the call again to learn it; "
    "kiv_operation_get reads the receipt of a call that carried a request_id";
// What the short answer keeps of the whole result's structured content.
constexpr size_t kShortMemberBytes = 256;
constexpr size_t kShortMembersBytes = 1024;

// The short answer of a call that ran and whose answer of `size` bytes did
// not fit `bound`: the whole result's `isError`, its short members and
// `answer_omitted`, within kShortAnswerBytes beside its id.
std::string short_answer(const Json& id, const Json& result, size_t size, size_t bound) {
  const auto flag = result.find("isError");
  const bool is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
  const Json omitted{{"answer_bytes", size}, {"bound_bytes", bound}, {"message", kOmitted}};
  auto written = [&](bool with_members) {
    Json kept = Json::object();
    const auto structured = result.find("structuredContent");
    if (with_members && structured != result.end() && structured->is_object()) {
      size_t total = 0;
      for (const auto& [key, value] : structured->items()) {
        const size_t member = key.size() + core::json::compact_size(value);
        if (member > kShortMemberBytes || total + member > kShortMembersBytes) continue;
        kept[key] = value;
        total += member;
      }
    }
    kept["answer_omitted"] = omitted;
    return core::json::compact(
        result_response(id, hub::ToolResult::of_object(std::move(kept), is_error).to_json()));
  };
  std::string answer = written(true);
  // Members whose text escapes into more than they take could pass the room kept.
  if (answer.size() > kShortAnswerBytes + core::json::compact_size(id)) answer = written(false);
  return answer;
}

}  // namespace

std::optional<std::string> handle_message(McpServer& server, Json message, const hub::Principal* principal,
                                          McpSession* session) {
  std::optional<Unfit> unfit;
  return answer_if_fits(
      server, std::move(message), principal, session, [](size_t) { return true; }, unfit);
}

std::expected<Json, ReadRefusal> read_message(std::string_view text,
                                              const std::function<bool(size_t)>& hold) {
  const size_t held = core::json::parse_held_bytes(text, kMaxMessageHeldBytes);
  if (held > kMaxMessageHeldBytes)
    return std::unexpected(ReadRefusal{ReadRefusal::Kind::TooLarge, {}, refused_request_id(text)});
  if (hold && !hold(held)) return std::unexpected(ReadRefusal{ReadRefusal::Kind::NoRoom, {}, Json()});
  auto parsed = core::json::parse(text);
  if (!parsed)
    return std::unexpected(
        ReadRefusal{ReadRefusal::Kind::NotJson, parsed.error().display(), refused_request_id(text)});
  return std::move(*parsed);
}

std::string read_refusal_answer(const ReadRefusal& refusal) {
  if (refusal.kind == ReadRefusal::Kind::TooLarge)
    return core::json::compact(error_response(
        refusal.id, kInvalidRequest,
        fmt::format("the message holds more JSON values than are read at once: they would take more than {} "
                    "MiB once read; send fewer at once",
                    kMaxMessageHeldBytes / 1048576)));
  return core::json::compact(error_response(refusal.id, kParseError, "Parse error"));
}

Json refused_request_id(std::string_view text) {
  size_t p = skip_space(text, 0);
  if (p >= text.size() || text[p] != '{') return Json();
  p = skip_space(text, p + 1);
  if (p < text.size() && text[p] == '}') return Json();
  Json id;
  while (true) {
    if (p >= text.size() || text[p] != '"') return Json();
    const size_t key_end = skip_string(text, p);
    if (key_end == kBroken) return Json();
    const bool is_id = key_is_id(text.substr(p, key_end - p));
    p = skip_space(text, key_end);
    if (p >= text.size() || text[p] != ':') return Json();
    p = skip_space(text, p + 1);
    const size_t value_end = skip_value(text, p);
    if (value_end == kBroken) return Json();
    // A later `id` replaces an earlier one, as it does when the text is read.
    if (is_id) id = strict_id(text.substr(p, value_end - p));
    p = skip_space(text, value_end);
    if (p >= text.size()) return Json();
    if (text[p] == '}') return id;
    if (text[p] != ',') return Json();
    p = skip_space(text, p + 1);
  }
}

bool has_batches(std::string_view protocol_version) {
  return protocol_version < std::string_view("2025-06-18");
}

std::optional<std::string> bounded_message(McpServer& server, Json message, const hub::Principal* principal,
                                           McpSession* session, AnswerRoom& room) {
  const Json id = answer_id(message);
  std::optional<Unfit> unfit;
  std::optional<std::string> answer = answer_if_fits(
      server, std::move(message), principal, session, [&](size_t bytes) { return room.reserve(bytes); },
      unfit);
  if (!unfit) return answer;
  const size_t bound = room.bound();
  std::string refusal =
      unfit->ran ? short_answer(id, *unfit->ran, unfit->size, bound)
                 : core::json::compact(error_response(
                       id, kInternalError,
                       fmt::format("the answer of {} bytes passes the {} bytes this client may have being "
                                   "written; ask for less at once",
                                   unfit->size, bound)));
  // Within what every request's room holds from its start; counted as it is written all the same.
  (void)room.reserve(refusal.size());
  return refusal;
}

std::optional<std::string> bounded_message(McpServer& server, Json message, const hub::Principal* principal,
                                           McpSession* session, size_t max_bytes) {
  FixedAnswerRoom room(max_bytes);
  return bounded_message(server, std::move(message), principal, session, room);
}

std::optional<std::string> handle_batch(McpServer& server, Json batch, const hub::Principal* principal,
                                        McpSession* session, AnswerRoom& room) {
  if (!batch.is_array() || batch.empty()) return core::json::compact(invalid_request_response(Json()));
  // The room holds a batch's answer twice (below): its text takes at most half.
  const size_t bound = room.bound() / 2;
  // What the members from each one on take when none of them runs: the room
  // kept for them while the earlier ones are answered.
  const std::string not_run = fmt::format(
      "not run: the batch's answer reached its bound of {} bytes; send this request again", bound);
  const std::string too_large = fmt::format(
      "the answer to this request would pass the batch's answer bound of {} bytes; send it again on its own",
      bound);
  const size_t refusal_frame = core::json::compact(error_response(Json(), kInternalError, too_large)).size() -
                               core::json::compact_size(Json());
  std::vector<size_t> kept(batch.size() + 1, 0);
  for (size_t i = batch.size(); i-- > 0;) {
    const Json& message = batch[i];
    size_t refusal = 0;
    if (is_batch_initialize(message) || classify(message) == MessageKind::Invalid) {
      refusal = core::json::compact(invalid_request_response(answer_id(message))).size();
    } else if (classify(message) == MessageKind::Request) {
      refusal = (may_write(message) ? std::max(kShortAnswerBytes, refusal_frame) : refusal_frame) +
                core::json::compact_size(message["id"]);
    }
    kept[i] = kept[i + 1] + (refusal ? refusal + 1 : 0);
  }
  // The members' answers are held until they are joined into the batch's
  // answer, which holds them all once more: the room counts each twice.
  auto joined = [](size_t answers) { return 2 * (answers + 1); };
  if (kept[0] + 1 > bound || !room.reserve(joined(kept[0]))) {
    std::string refusal = core::json::compact(error_response(
        Json(), kInvalidRequest,
        fmt::format("batch of {} messages: refusing its requests alone would pass the answer bound of {} "
                    "bytes; send fewer at once",
                    batch.size(), bound)));
    (void)room.reserve(refusal.size());
    return refusal;
  }

  std::vector<std::string> answers;
  size_t answered = 0;  // the bytes of the answers so far, each with the bracket or comma before it
  bool stopped = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    Json& message = batch[i];
    std::optional<std::string> answer;
    if (is_batch_initialize(message)) {
      answer = core::json::compact(invalid_request_response(answer_id(message)));
    } else if (stopped && classify(message) == MessageKind::Request) {
      answer = core::json::compact(error_response(message["id"], kInternalError, not_run));
    } else if (!stopped) {
      const Json id = answer_id(message);
      std::optional<Unfit> unfit;
      // The room grows to hold the answers so far, this one and what the rest keep.
      auto fits = [&](size_t bytes) { return room.reserve(joined(answered + 1 + bytes + kept[i + 1])); };
      answer = answer_if_fits(server, std::move(message), principal, session, fits, unfit);
      if (unfit) {
        // Its replacement fits in the room kept for it.
        answer = unfit->ran ? short_answer(id, *unfit->ran, unfit->size, bound)
                            : core::json::compact(error_response(id, kInternalError, too_large));
        stopped = true;
      }
    } else if (classify(message) == MessageKind::Invalid) {
      answer = core::json::compact(invalid_request_response(answer_id(message)));
    }
    if (!answer) continue;
    answered += 1 + answer->size();
    answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  std::string whole;
  whole.reserve(answered + 1);
  for (std::string& answer : answers) {
    whole += whole.empty() ? '[' : ',';
    whole += answer;
    std::string().swap(answer);
  }
  whole += ']';
  return whole;
}

std::optional<std::string> handle_batch(McpServer& server, Json batch, const hub::Principal* principal,
                                        McpSession* session, size_t max_bytes) {
  FixedAnswerRoom room(max_bytes);
  return handle_batch(server, std::move(batch), principal, session, room);
}

}  // namespace kiv::mcp::protocol
