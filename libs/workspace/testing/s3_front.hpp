// The S3 test server for the workspace's tests: s3rver on loopback behind the
// tests' own front (tests/workspace_s3/front.mjs), which verifies every
// Signature Version 4 signature with the AWS SDK's signer and enforces
// If-Match and If-None-Match. Tests skip when Node or the pinned packages are
// missing (scripts/install-deps.sh installs them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::workspace::testing {

// The folder of the Node tooling, when node and its installed packages are there.
std::optional<std::filesystem::path> s3_node_tools();

// The access key and secret the front accepts.
inline constexpr std::string_view kFrontAccessKey = "kiv-test-access";
inline constexpr std::string_view kFrontSecretKey = "kiv-test-secret/Key+1";
inline constexpr std::string_view kFrontBucket = "bkt";

// One running front and its s3rver, ended when dropped.
class S3Front {
 public:
  // Started on a free loopback port with the bucket "bkt"; nullopt when the tools are missing.
  static std::optional<S3Front> start();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string endpoint() const;

 private:
  platform::PrivateTempDir data_;
  platform::PipedChild child_;
  uint16_t port_ = 0;

  S3Front(platform::PrivateTempDir data, platform::PipedChild child, uint16_t port)
      : data_(std::move(data)), child_(std::move(child)), port_(port) {}
};

}  // namespace kiv::workspace::testing
