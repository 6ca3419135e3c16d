// The remote workspace's configuration: `remote_workspace.toml` read, checked
// and resolved into the record every exchange operation receives. The file is
// portable and may be committed, so it never holds credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::workspace::config {

enum class AddressingStyle : uint8_t { Auto, Path, Virtual };

struct StoreConfig {
  // "s3" or "local".
  std::string backend;
  // The normalised origin, or a loopback placeholder when none was given.
  std::string endpoint;
  std::string bucket;
  std::string region;
  // Without leading or trailing "/".
  std::string prefix;
  std::optional<std::filesystem::path> path;
  uint64_t concurrency = 8;
  bool allow_insecure = false;
  AddressingStyle addressing = AddressingStyle::Auto;

  // The endpoint's host and optional port.
  std::string endpoint_authority() const;
  // Whether requests name the bucket in the host rather than in the path.
  bool uses_virtual_hosted() const;
  // The host (with optional port) requests are sent to.
  std::string request_host() const;
};

struct WorkspaceConfig {
  std::string project_key;
  std::filesystem::path root;
  std::string host;
  std::vector<std::string> track;
  std::filesystem::path state_path;
  std::filesystem::path credentials_path;
  StoreConfig store;
  // The file this was read from, as given: pull never writes over it.
  std::filesystem::path config_path;
};

// The origin used when a local store names no endpoint; nothing is sent there.
inline constexpr std::string_view kPlaceholderEndpoint = "http://localhost";

// What a missing configuration's message says the file must hold.
inline constexpr std::string_view kMinimalConfigHint =
    "create it with at least [project] key = \"<project>\", host = \"<this machine>\", track = "
    "[\"<folder>\"] and [store] path = \"<shared folder>\" (or endpoint and bucket for an S3 store, with "
    "credentials from `kiv workspace credential set --stdin`), one key per line, or name another file "
    "with --config";

// The most bytes a configuration file may hold.
inline constexpr uint64_t kMaxConfigBytes = 1048576;

// Reads and resolves the file, a regular file of at most kMaxConfigBytes; an
// unreadable file (missing, no regular file, too large) is SourceUnavailable
// "workspace config {path}: {reason}", a missing one followed by the hint above.
core::Result<WorkspaceConfig> load(const std::filesystem::path& config_path,
                                   const std::filesystem::path& project_root);
// Resolves the file's text; every fault is InvalidInput, the first one wins.
core::Result<WorkspaceConfig> resolve(std::string_view text, const std::filesystem::path& config_path,
                                      const std::filesystem::path& project_root);
// The normalised origin "scheme://host[:port]" of a trimmed, non-blank endpoint.
core::Result<std::string> check_endpoint(std::string_view endpoint, bool allow_insecure);
core::Result<AddressingStyle> parse_addressing(std::string_view text);

}  // namespace kiv::workspace::config
