// The shared ledger records that travel inside the core's own records:
// provenance (SourceRef, ProjectionMeta), evidence, and the enumerations of
// work status, evidence level, entity kind and work action. Every layer uses
// these definitions; later layers add records, never redefine these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::core {

enum class WorkStatus : uint8_t {
  Draft,
  Planned,
  Ready,
  Claimed,
  InProgress,
  Blocked,
  Completed,
  Cancelled,
  Unknown
};
enum class EvidenceLevel : uint8_t {
  Designed,
  Implemented,
  LocallyVerified,
  RealEnvironmentValidated,
  ReleaseCandidate,
  Released,
  Unknown,
};
enum class EntityKind : uint8_t { Goal, Plan, Rule, WorkItem, Decision, Evidence };
enum class WorkAction : uint8_t { Progress, Block, Unblock, Cancel, Reopen, Complete };

// Where in a registered source a record was found.
struct SourceRef {
  std::string source_id;  // ULID
  std::string locator;
  uint64_t source_revision = 0;
  std::string source_fingerprint;
  std::optional<std::string> pointer;
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> end_line;
  std::optional<std::string> section_fingerprint;
  bool operator==(const SourceRef&) const = default;
};

// Provenance carried by every projected record.
struct ProjectionMeta {
  std::string id;  // ULID
  std::string external_key;
  uint64_t revision = 0;
  SourceRef source_ref;
  bool operator==(const ProjectionMeta&) const = default;
};

struct Evidence {
  std::string id;          // ULID
  std::string project_id;  // ULID
  std::optional<std::string> work_item_id;
  std::string external_key;
  std::string evidence_type;
  EvidenceLevel level = EvidenceLevel::Unknown;
  std::string summary;
  std::string locator;
  std::optional<std::string> sha256;
  std::optional<std::string> source_sha;
  std::optional<std::string> command;
  std::vector<std::string> scope;
  std::optional<SourceRef> source_ref;
  std::optional<std::string> branch_id;
  uint64_t revision = 0;
  std::optional<int64_t> verified_at;
  bool operator==(const Evidence&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(WorkStatus, "draft", "planned", "ready", "claimed", "in_progress", "blocked", "completed",
         "cancelled", "unknown");
KIV_ENUM(EvidenceLevel, "designed", "implemented", "locally_verified", "real_environment_validated",
         "release_candidate", "released", "unknown");
KIV_ENUM(EntityKind, "goal", "plan", "rule", "work_item", "decision", "evidence");
KIV_ENUM(WorkAction, "progress", "block", "unblock", "cancel", "reopen", "complete");

KIV_RECORD(SourceRef);
KIV_RECORD(ProjectionMeta);
KIV_RECORD(Evidence);

}  // namespace kiv::core::codec
