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

// One line of the input, without its line feed (and a carriage return before it).
struct Line {
  enum class Kind { Text, Oversized, End };
  Kind kind = Kind::End;
  std::string text;  // Text only
};

// Lines of a descriptor. A line longer than kMaxStdioLineBytes is dropped as
// it arrives, so a client cannot make the server hold more than the limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  core::Result<Line> next() {
    for (;;) {
      const size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        const bool oversized = skipping_ || end > kMaxStdioLineBytes;
        skipping_ = false;
        Line line;
        line.kind = oversized ? Line::Kind::Oversized : Line::Kind::Text;
        if (!oversized) line.text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxStdioLineBytes) skipping_ = true;
      if (skipping_) buffer_.clear();
      scanned_ = buffer_.size();
      if (eof_) {
        if (skipping_) {
          skipping_ = false;
          return Line{Line::Kind::Oversized, {}};
        }
        if (buffer_.empty()) return Line{};
        Line line{Line::Kind::Text, std::move(buffer_)};
        buffer_.clear();
        scanned_ = 0;
        return line;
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
  core::Result<Line> next_message() {
    for (;;) {
      KIV_TRY_ASSIGN(Line line, next());
      if (line.kind != Line::Kind::Text || line.text.find_first_not_of(" \t\r") != std::string::npos)
        return line;
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // inside an oversized line, up to its line feed
};

core::Status write_message(int fd, const std::string& line) {
  // The line feed goes on its own: appended, it would grow a large answer's buffer to twice its size.
  KIV_TRY(platform::write_all(fd, line));
  return platform::write_all(fd, "\n");
}

// An oversized line is not read for its id; it is answered like any other invalid message.
std::string oversized_answer() {
  return core::json::compact(invalid_request_response(Json()));
}

StdioEnd failed(StdioEnd::Kind kind, std::string description) {
  return StdioEnd{kind, std::move(description)};
}

// The handshake's next message, parsed; `waiting_for` names it in failures.
// Oversized lines are answered on the way.
std::optional<Json> handshake_message(LineReader& reader, int out_fd, std::string_view waiting_for,
                                      std::string& failure) {
  for (;;) {
    auto line = reader.next_message();
    if (!line) {
      failure = line.error().display();
      return std::nullopt;
    }
    if (line->kind == Line::Kind::End) {
      failure = fmt::format("connection closed: {}", waiting_for);
      return std::nullopt;
    }
    if (line->kind == Line::Kind::Oversized) {
      if (auto written = write_message(out_fd, oversized_answer()); !written) {
        failure = written.error().display();
        return std::nullopt;
      }
      continue;
    }
    auto parsed = read_message(line->text);
    if (!parsed) {
      failure = parsed.error().kind == ReadRefusal::Kind::NotJson
                    ? fmt::format("{} is not valid JSON-RPC: {}", waiting_for, parsed.error().reason)
                    : fmt::format("{} would take more than {} MiB once read", waiting_for,
                                  kMaxMessageHeldBytes / 1048576);
      return std::nullopt;
    }
    return std::move(*parsed);
  }
}

}  // namespace

StdioEnd serve_stdio(McpServer& server, int in_fd, int out_fd) {
  using Kind = StdioEnd::Kind;
  LineReader reader(in_fd);
  McpSession session;
  std::string failure;

  // A ping may come at any time, so the handshake answers one wherever it
  // waits; anything else must be the message it waits for.
  auto next_step = [&](std::string_view waiting_for) -> std::optional<Json> {
    for (;;) {
      auto message = handshake_message(reader, out_fd, waiting_for, failure);
      if (!message || classify(*message) != MessageKind::Request || (*message)["method"] != "ping")
        return message;
      if (auto written =
              write_message(out_fd, *handle_message(server, std::move(*message), nullptr, &session));
          !written) {
        failure = written.error().display();
        return std::nullopt;
      }
    }
  };
  auto first = next_step("initialize request");
  if (!first) return failed(Kind::InitializationFailed, failure);
  if (classify(*first) != MessageKind::Request || (*first)["method"] != "initialize")
    return failed(Kind::InitializationFailed, "expected initialize request");
  if (auto written = write_message(out_fd, *handle_message(server, std::move(*first), nullptr, &session));
      !written)
    return failed(Kind::InitializationFailed, written.error().display());

  auto initialized = next_step("initialized notification");
  if (!initialized) return failed(Kind::InitializationFailed, failure);
  if (classify(*initialized) != MessageKind::Notification ||
      (*initialized)["method"] != "notifications/initialized")
    return failed(Kind::InitializationFailed, "expected initialized notification");

  for (;;) {
    auto line = reader.next_message();
    if (!line) return failed(Kind::TransportFailed, line.error().display());
    if (line->kind == Line::Kind::End) return StdioEnd{Kind::InputClosed, {}};
    std::optional<std::string> answer;
    if (line->kind == Line::Kind::Oversized) {
      answer = oversized_answer();
    } else if (auto parsed = read_message(line->text)) {
      // A batch is read only under the version agreed, when that version has batches.
      if (parsed->is_array() && session.protocol_version && has_batches(*session.protocol_version)) {
        answer = handle_batch(server, std::move(*parsed), nullptr, &session);
      } else {
        answer = bounded_message(server, std::move(*parsed), nullptr, &session, kMaxAnswerBytes);
      }
    } else {
      answer = read_refusal_answer(parsed.error());
    }
    if (!answer) continue;
    if (auto written = write_message(out_fd, std::move(*answer)); !written)
      return failed(Kind::TransportFailed, written.error().display());
  }
}

}  // namespace kiv::mcp::protocol
