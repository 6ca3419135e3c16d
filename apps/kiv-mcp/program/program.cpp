// Store calls of the server alone: a process serving many calls keeps read connections between them.
#include "kiv-mcp/program/program.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/args/parser.hpp"
#include "core/error_report.hpp"
#include "kiv-mcp/http/http_endpoint.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/protocol/stdio_transport.hpp"
#include "platform/files.hpp"
#include "store/opening/kept_reads.hpp"

namespace kiv::mcp::program {
namespace {

using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoRuntime = 101;  // the threads that serve cannot be started

constexpr std::string_view kNotWithRegistry[] = {"registry"};
constexpr std::string_view kNeedsRegistry[] = {"registry"};

constexpr Option kOptions[] = {
    {.name = "project", .kind = ValueKind::Path, .value_name = "PROJECT", .conflicts = kNotWithRegistry},
    {.name = "registry",
     .kind = ValueKind::Path,
     .value_name = "REGISTRY",
     .help = "Operator-owned multi-project registry; enables Streamable HTTP at /mcp"},
    {.name = "listen",
     .kind = ValueKind::Text,
     .value_name = "LISTEN",
     .default_value = "127.0.0.1:8080",
     .needs = kNeedsRegistry},
};

constexpr Command kRoot{
    .name = "kiv-mcp",
    .about = "Serve KIV through single-project stdio or a shared multi-project HTTP endpoint",
    .options = kOptions,
    .version = "0.5.1",
};

void write_stderr(std::string_view text) {
  (void)platform::write_all(STDERR_FILENO, text);  // nothing is left to tell about a failed write to stderr
}

int fail_with(const core::Error& error) {
  write_stderr(core::codec::to_text(core::render_report(error)) + "\n");
  return kExitFailure;
}

int run_stdio(const std::string& root) {
  auto server =
      protocol::new_local_server(root, std::make_shared<const hub::ToolOperations>(built_tool_operations()));
  if (!server) return fail_with(server.error());
  const protocol::StdioEnd end = protocol::serve_stdio(*server, STDIN_FILENO, STDOUT_FILENO);
  switch (end.kind) {
    case protocol::StdioEnd::Kind::InputClosed:
      return kExitSuccess;
    case protocol::StdioEnd::Kind::InitializationFailed:
      write_stderr(fmt::format("MCP initialization: {}\n", end.description));
      return kExitFailure;
    case protocol::StdioEnd::Kind::TransportFailed:
      write_stderr(fmt::format("MCP transport: {}\n", end.description));
      return kExitFailure;
  }
  return kExitFailure;
}

// Serves until SIGINT or SIGTERM. Until the thread that waits for them
// exists the signals keep their default action, so a load or bind that hangs
// (a registry that never answers) still ends on them.
int run_http(const std::string& registry_path, const ListenAddress& listen) {
  auto registry = hub::load_registry(registry_path);
  if (!registry) return fail_with(registry.error());
  for (const auto& [key, fault] : (*registry)->unverified)
    write_stderr(
        fmt::format("warning: project {} is served, and each call of it refused until it is repaired: {}\n",
                    key, fault.display()));
  http::HttpEndpoint endpoint(*registry,
                              std::make_shared<const hub::ToolOperations>(built_tool_operations()));
  auto port = endpoint.bind(listen.ip, listen.port);
  if (!port) return fail_with(port.error());

  // Blocked before the listening line is written, so a client that signals as
  // soon as it reads the line gets the orderly end; every thread started from
  // here on inherits the mask, so only the waiter takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // wakes the waiter when serving ends on its own
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> interrupted{false};
  std::thread waiter;
  try {
    waiter = std::thread([&] {
      int received = 0;
      sigwait(&signals, &received);
      if (received != SIGUSR1) interrupted = true;
      endpoint.stop();
    });
  } catch (const std::system_error& e) {
    write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    return kExitNoRuntime;
  }

  ListenAddress bound = listen;
  bound.port = *port;
  if (!bound.loopback()) {
    write_stderr(fmt::format(
        "warning: kiv-mcp has no TLS; bearer tokens sent to {} cross the network in clear\n", bound.text()));
  }
  write_stderr(fmt::format("KIV MCP listening at http://{}/mcp\n", bound.text()));

  core::Status served;
  try {
    served = endpoint.serve();  // starts the worker threads
  } catch (const std::system_error& e) {
    write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    std::_Exit(kExitNoRuntime);  // threads may be left running; nothing is left to release in order
  }
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  // A signal that came before serving began stops it at once: still an orderly end.
  if (!served && !interrupted) return fail_with(served.error());
  return kExitSuccess;
}

}  // namespace

std::string ListenAddress::text() const {
  return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

bool ListenAddress::loopback() const {
  return ipv6 ? ip == "::1" : ip.starts_with("127.");
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.ipv6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  out.port = value;
  const std::string host_text(host);
  char printed[INET6_ADDRSTRLEN] = {};
  if (out.ipv6) {
    in6_addr addr{};
    if (inet_pton(AF_INET6, host_text.c_str(), &addr) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &addr, printed, sizeof printed);
  } else {
    in_addr addr{};
    if (inet_pton(AF_INET, host_text.c_str(), &addr) != 1) return std::nullopt;
    inet_ntop(AF_INET, &addr, printed, sizeof printed);
  }
  out.ip = printed;
  return out;
}

int run_program(std::span<const std::string_view> args) {
  auto parsed = core::args::parse(kRoot, args.empty() ? args : args.subspan(1));
  if (!parsed) {
    if (parsed.error().is_display_request()) {
      (void)platform::write_all(STDOUT_FILENO, parsed.error().text);
      return kExitSuccess;
    }
    write_stderr(parsed.error().text);
    return kExitUsage;
  }
  const std::string_view listen_text = parsed->text("listen").value_or("127.0.0.1:8080");
  const auto listen = parse_listen_address(listen_text);
  if (!listen) {
    write_stderr(
        core::args::usage_error(
            kRoot, fmt::format("invalid value '{}' for '--listen <LISTEN>': invalid socket address syntax",
                               listen_text))
            .text);
    return kExitUsage;
  }
  // A read tool's store read reuses a connection an earlier call kept: one
  // for each read that may run at once.
  store::opening::keep_read_connections(project::ReadCopyGate::kCopies);
  const int status = [&] {
    if (auto registry = parsed->text("registry")) return run_http(std::string(*registry), *listen);
    return run_stdio(std::string(parsed->text("project").value_or(".")));
  }();
  store::opening::keep_read_connections(0);
  return status;
}

}  // namespace kiv::mcp::program
