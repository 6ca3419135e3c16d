// The `kiv-mcp` program: its command line, the choice between the stdio mode
// (one project, one local client) and the shared HTTP mode (a registry of
// projects and clients), and the exit status of every way it ends.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::mcp::program {

// An IP address and a port; never a host name.
struct ListenAddress {
  std::string ip;  // as inet_ntop writes it
  int port = 0;
  bool ipv6 = false;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string text() const;
  bool loopback() const;
};

std::optional<ListenAddress> parse_listen_address(std::string_view text);

// `args` include the program's path. Returns the exit status: 0, 1, or 2 for
// a usage error.
int run_program(std::span<const std::string_view> args);

}  // namespace kiv::mcp::program
