#include "kiv-mcp/protocol/stdio_transport.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/json/reader.hpp"
#include "kiv-mcp/protocol/handler.hpp"
#include "platform/files.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;

// Lines of a descriptor, without their line feed (and a carriage return before it).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; none at the end of the input.
  core::Result<std::optional<std::string>> next() {
    for (;;) {
      const size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxStdioLineBytes)
        return core::fail(core::Error::invalid_input("message line exceeds 8 MiB"));
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::Error::io(std::strerror(errno)));
      }
      if (n == 0) eof_ = true;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that holds more than white space.
  core::Result<std::optional<std::string>> next_message() {
    for (;;) {
      KIV_TRY_ASSIGN(auto line, next());
      if (!line || line->find_first_not_of(" \t\r") != std::string::npos) return line;
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

core::Status write_message(int fd, std::string line) {
  line += '\n';
  return platform::write_all(fd, line);
}

StdioEnd failed(StdioEnd::Kind kind, std::string description) {
  return StdioEnd{kind, std::move(description)};
}

// The handshake's next message, parsed; `waiting_for` names it in failures.
std::optional<Json> handshake_message(LineReader& reader, std::string_view waiting_for,
                                      std::string& failure) {
  auto line = reader.next_message();
  if (!line) {
    failure = line.error().display();
    return std::nullopt;
  }
  if (!*line) {
    failure = fmt::format("connection closed: {}", waiting_for);
    return std::nullopt;
  }
  auto parsed = core::json::parse(**line);
  if (!parsed) {
    failure = fmt::format("{} is not valid JSON-RPC: {}", waiting_for, parsed.error().display());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

StdioEnd serve_stdio(McpServer& server, int in_fd, int out_fd) {
  using Kind = StdioEnd::Kind;
  LineReader reader(in_fd);
  McpSession session;
  std::string failure;

  auto initialize = handshake_message(reader, "initialize request", failure);
  if (!initialize) return failed(Kind::InitializationFailed, failure);
  if (classify(*initialize) != MessageKind::Request || (*initialize)["method"] != "initialize")
    return failed(Kind::InitializationFailed, "expected initialize request");
  if (auto written =
          write_message(out_fd, *handle_message(server, std::move(*initialize), nullptr, &session));
      !written)
    return failed(Kind::InitializationFailed, written.error().display());

  auto initialized = handshake_message(reader, "initialized notification", failure);
  if (!initialized) return failed(Kind::InitializationFailed, failure);
  if (classify(*initialized) != MessageKind::Notification ||
      (*initialized)["method"] != "notifications/initialized")
    return failed(Kind::InitializationFailed, "expected initialized notification");

  for (;;) {
    auto line = reader.next_message();
    if (!line) return failed(Kind::TransportFailed, line.error().display());
    if (!*line) return StdioEnd{Kind::InputClosed, {}};
    std::optional<std::string> answer;
    if (auto parsed = core::json::parse(**line)) {
      answer = handle_message(server, std::move(*parsed), nullptr, &session);
    } else {
      answer = core::json::compact(error_response(Json(), kParseError, "Parse error"));
    }
    if (!answer) continue;
    if (auto written = write_message(out_fd, std::move(*answer)); !written)
      return failed(Kind::TransportFailed, written.error().display());
  }
}

}  // namespace kiv::mcp::protocol
