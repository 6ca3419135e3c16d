// What the request handler answers a request with: a result object, or a
// JSON-RPC error with its code, message and optional data.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/json/value.hpp"

namespace kiv::mcp::protocol {

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<core::Json> data;

  bool operator==(const RpcError&) const = default;
};

using RpcAnswer = std::expected<core::Json, RpcError>;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

inline RpcAnswer rpc_error(int code, std::string message, std::optional<core::Json> data = std::nullopt) {
  return std::unexpected(RpcError{code, std::move(message), std::move(data)});
}

}  // namespace kiv::mcp::protocol
