/*
 * Runs a Node process that serves S3 to the tests and hands out its address. Starting it checks
 * for node on PATH and the installed packages, makes a private data folder, spawns the script with
 * that folder, the bucket and the keys, and waits for its first line to learn the port. A missing
 * tool, a failed spawn or another first line gives nullopt. The returned object owns both the
 * folder and the child.
 */
#include "workspace/testing/s3_front.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace kiv::workspace::testing {
namespace {

std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    // After the last colon find gives npos, and substr(0, npos) then takes all that remains, so
    // the final entry is tried before the loop breaks.
    size_t colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> s3_node_tools() {
  std::filesystem::path tools = std::filesystem::path(KIV_SOURCE_DIR) / "tests" / "workspace_s3";
  std::error_code ec;
  if (!find_node() || !std::filesystem::exists(tools / "node_modules" / "s3rver", ec) ||
      !std::filesystem::exists(tools / "node_modules" / "@smithy" / "signature-v4", ec))
    return std::nullopt;
  return tools;
}

std::optional<S3Front> S3Front::start() {
  auto tools = s3_node_tools();
  if (!tools) return std::nullopt;
  auto data = platform::PrivateTempDir::create("kiv-s3-front-");
  if (!data) return std::nullopt;
  auto child = platform::PipedChild::start(
      {"node", "--openssl-legacy-provider", (*tools / "front.mjs").string(), data->path().string(),
       std::string(kFrontBucket), std::string(kFrontAccessKey), std::string(kFrontSecretKey)},
      platform::SpawnOptions{.cwd = *tools});
  if (!child) return std::nullopt;
  // The line is the sign that the server is ready; a child that stays silent is given up after 30
  // seconds.
  auto line = child->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30), 256);
  if (!line || !line->starts_with("listening ")) {
    fmt::print(stderr, "the S3 test front did not start: {}\n", child->stderr_bytes());
    return std::nullopt;
  }
  // Skips the ten characters of "listening ", so "listening 4568" gives 4568.
  uint16_t port = static_cast<uint16_t>(std::stoi(line->substr(10)));
  return S3Front(std::move(*data), std::move(*child), port);
}

std::string S3Front::endpoint() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace kiv::workspace::testing
