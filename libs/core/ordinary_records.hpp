// Records of ordinary work: the policy under which a named person lets
// listed work items complete without engineering evidence, and the
// completion record that confirms one such item under that policy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/host_actor.hpp"

namespace kiv::core {

struct OrdinaryWorkPolicy {
  uint32_t version = 0;
  std::string policy_id;
  std::string authorized_by;
  int64_t authorized_at = 0;  // ms since the epoch
  std::string reason;
  std::vector<std::string> work_items;  // external keys of the covered work
  bool operator==(const OrdinaryWorkPolicy&) const = default;
};

enum class OrdinaryCompletionKind : uint8_t { UserConfirmation, BusinessCheck };

struct OrdinaryArtifact {
  std::string locator;
  std::string sha256;  // 64 hex digits, no prefix
  bool operator==(const OrdinaryArtifact&) const = default;
};

struct OrdinaryCompletion {
  uint32_t version = 0;
  std::string request_key;
  OrdinaryWorkPolicy policy;
  std::string policy_fingerprint;
  OrdinaryCompletionKind kind = OrdinaryCompletionKind::UserConfirmation;
  core::HostActor actor;
  std::string basis;
  int64_t confirmed_at = 0;  // ms since the epoch
  std::vector<std::string> acceptance;
  std::vector<OrdinaryArtifact> artifacts;
  bool operator==(const OrdinaryCompletion&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(core::OrdinaryCompletionKind, "user_confirmation", "business_check");

KIV_RECORD(core::OrdinaryWorkPolicy);
KIV_RECORD(core::OrdinaryArtifact);
KIV_RECORD(core::OrdinaryCompletion);

}  // namespace kiv::core::codec
