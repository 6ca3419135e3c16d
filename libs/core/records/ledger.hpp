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

#include "core/codec/record.hpp"

namespace kiv::core {

enum class WorkStatus : uint8_t { Draft, Planned, Ready, Claimed, InProgress, Blocked, Completed, Cancelled, Unknown };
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

template <>
struct EnumTraits<WorkStatus> {
  static constexpr std::array<std::string_view, 9> names{"draft",     "planned",   "ready",     "claimed", "in_progress",
                                                         "blocked",   "completed", "cancelled", "unknown"};
};
template <>
struct EnumTraits<EvidenceLevel> {
  static constexpr std::array<std::string_view, 7> names{
      "designed", "implemented", "locally_verified", "real_environment_validated", "release_candidate", "released",
      "unknown"};
};
template <>
struct EnumTraits<EntityKind> {
  static constexpr std::array<std::string_view, 6> names{"goal", "plan", "rule", "work_item", "decision", "evidence"};
};
template <>
struct EnumTraits<WorkAction> {
  static constexpr std::array<std::string_view, 6> names{"progress", "block", "unblock", "cancel", "reopen", "complete"};
};

KIV_RECORD(SourceRef);
KIV_RECORD(ProjectionMeta);
KIV_RECORD(Evidence);

// Named entry points of the ledger record codecs.
Result<SourceRef> source_ref_from_json(const Json& value);
Json source_ref_to_json(const SourceRef& r);
std::string source_ref_to_json_text(const SourceRef& r);
Result<ProjectionMeta> projection_meta_from_json(const Json& value);
Json projection_meta_to_json(const ProjectionMeta& m);
std::string projection_meta_to_json_text(const ProjectionMeta& m);
Result<Evidence> evidence_from_json(const Json& value);
Result<std::vector<Evidence>> evidence_list_from_json(const Json& value);
Json evidence_to_json(const Evidence& e);
std::string evidence_to_json_text(const Evidence& e);

Result<WorkStatus> work_status_from_json(const Json& value);
Result<EvidenceLevel> evidence_level_from_json(const Json& value);
Result<EntityKind> entity_kind_from_json(const Json& value);
Result<WorkAction> work_action_from_json(const Json& value);
Json work_status_to_json(WorkStatus s);
Json evidence_level_to_json(EvidenceLevel l);
Json entity_kind_to_json(EntityKind k);
Json work_action_to_json(WorkAction a);
// The member's name as a quoted JSON string, appended to a text being written.
void work_status_to_json_text(std::string& out, WorkStatus s);
void evidence_level_to_json_text(std::string& out, EvidenceLevel l);
void entity_kind_to_json_text(std::string& out, EntityKind k);

}  // namespace kiv::core::codec

namespace kiv::core::work_action {
// Lenient status parse of the ledger mappings: a canonical name other than
// "unknown" yields its status; every other text yields WorkStatus::Unknown.
WorkStatus work_status_from_name(std::string_view name);
}  // namespace kiv::core::work_action
