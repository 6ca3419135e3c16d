// `kiv-mcp`'s stdio transport and request handler, on the bytes a client writes: JSON-RPC
// messages, one a line, through the initialization handshake and every request after it.
//
// The server is the stdio one, with the operations as built, serving a project root that cannot
// exist (a directory below a device file): a tool call that reached a project would fail rather
// than touch this machine. Inputs of odd length list and call the tools one by one, even ones
// through their domain tools (the exposure is read from the environment at every use).
//
// Every line written back must be one JSON-RPC answer: an object with "jsonrpc" "2.0", an id and
// either a result or an error with a code and a message. After a completed handshake, each
// request, each invalid message and each line that is not JSON gets exactly one answer, in order,
// a request's under its own id; notifications and the client's responses get none.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "fuzz_target.hpp"
#include "kiv-mcp/domains/exposure_mode.hpp"
#include "kiv-mcp/hub/served_project.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "kiv-mcp/protocol/handler.hpp"
#include "kiv-mcp/protocol/stdio_transport.hpp"
#include "platform/files.hpp"

namespace protocol = kiv::mcp::protocol;
namespace json = kiv::core::json;
using kiv::core::Json;

namespace {

protocol::McpServer& server() {
  static protocol::McpServer server = [] {
    protocol::McpServer s;
    s.call_limiter = std::make_shared<protocol::CallLimiter>();
    s.project = std::make_shared<kiv::mcp::hub::ServedProject>();
    s.project->root = "/dev/null/kiv-fuzz-project";
    s.operations =
        std::make_shared<const kiv::mcp::hub::ToolOperations>(kiv::mcp::program::built_tool_operations());
    return s;
  }();
  return server;
}

// The lines the transport reads: split at line feeds, a carriage return before one dropped,
// blank lines skipped, an unterminated last line kept.
std::vector<std::string_view> message_lines(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

// What the answer to one line must carry: nothing (no answer), any id, or this id.
struct Expected {
  bool answered = false;
  std::optional<Json> id;  // checked when set
  // A line that is not JSON is answered with null, or with an id the line itself holds.
  std::optional<std::string_view> not_json;
};

Expected expected_answer(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return {.answered = true, .not_json = line};
  switch (protocol::classify(*parsed)) {
    case protocol::MessageKind::Request:
      return {true, (*parsed)["id"]};
    case protocol::MessageKind::Invalid:
      return {true, std::nullopt};
    case protocol::MessageKind::Notification:
    case protocol::MessageKind::Response:
      break;
  }
  return {};
}

void check_answer(const std::string& text, const Expected& expected, const std::string& context) {
  auto answer = json::parse(text);
  KIV_FUZZ_CHECK(answer.has_value(), context + "\nnot JSON: " + text);
  KIV_FUZZ_CHECK(answer->is_object() && answer->value("jsonrpc", Json()) == "2.0" && answer->contains("id"),
                 context + "\nnot a JSON-RPC answer: " + text);
  const bool result = answer->contains("result");
  const bool error = answer->contains("error");
  KIV_FUZZ_CHECK(result != error, context + "\nneither or both of result and error: " + text);
  if (error) {
    const Json& e = (*answer)["error"];
    KIV_FUZZ_CHECK(e.is_object() && e.value("code", Json()).is_number_integer() &&
                       e.value("message", Json()).is_string(),
                   context + "\nmalformed error: " + text);
  }
  if (expected.id)
    KIV_FUZZ_CHECK((*answer)["id"] == *expected.id, context + "\nanswered under another id: " + text);
  if (expected.not_json) {
    const Json& id = (*answer)["id"];
    const bool named =
        id.is_null() || id.is_string() ||
        (id.is_number_integer() && expected.not_json->find(id.dump()) != std::string_view::npos);
    KIV_FUZZ_CHECK(named, context + "\nanswered under an id the line does not hold: " + text);
  }
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  static const int in_fd = kiv::fuzz::memory_file("kiv-mcp-in");
  static const int out_fd = kiv::fuzz::memory_file("kiv-mcp-out");
  const std::string_view input = kiv::fuzz::as_text(data, size);
  setenv(kiv::mcp::domains::kExposureVariable, size % 2 == 1 ? "flat" : "grouped", 1);

  kiv::fuzz::empty_memory_file(in_fd);
  kiv::fuzz::empty_memory_file(out_fd);
  KIV_FUZZ_CHECK(kiv::platform::write_all(in_fd, input).has_value(), "cannot write a memory file");
  KIV_FUZZ_CHECK(::lseek(in_fd, 0, SEEK_SET) == 0, "lseek failed");
  const protocol::StdioEnd end = protocol::serve_stdio(server(), in_fd, out_fd);
  KIV_FUZZ_CHECK(end.kind != protocol::StdioEnd::Kind::TransportFailed, end.description);
  KIV_FUZZ_CHECK(end.kind == protocol::StdioEnd::Kind::InputClosed || !end.description.empty(),
                 "a failed handshake without its reason");

  const std::string output = kiv::fuzz::read_memory_file(out_fd);
  KIV_FUZZ_CHECK(output.empty() || output.ends_with('\n'), "an unterminated answer: " + output);
  const std::vector<std::string_view> answers = message_lines(output);
  const std::vector<std::string_view> lines = message_lines(input);
  if (end.kind != protocol::StdioEnd::Kind::InputClosed) {
    // The handshake failed: at most the answer to `initialize` was written.
    KIV_FUZZ_CHECK(answers.size() <= 1, output);
    for (auto a : answers) check_answer(std::string(a), Expected{true, std::nullopt}, end.description);
    return 0;
  }

  // The answer to `initialize`, then one for every later line that needs one.
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 1) continue;  // the initialized notification
    const Expected e = expected_answer(lines[i]);
    if (!e.answered) continue;
    const std::string context = "the answer to: " + std::string(lines[i]);
    KIV_FUZZ_CHECK(next < answers.size(), "none came; " + context);
    check_answer(std::string(answers[next++]), e, context);
  }
  KIV_FUZZ_CHECK(next == answers.size(), "more answers than answerable lines:\n" + output);
  return 1;
}
