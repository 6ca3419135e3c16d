// Catalog records projected from the project's ledgers: goals, plans, rules
// (with a rule's scope), work items and decisions (with how a decision was
// adopted), and the enumerations they carry (source freshness, scope kind,
// rule severity, decision status). Goals, plans, rules, work items and
// decisions carry their ProjectionMeta flattened: its keys stand in the
// record's own object, and these records have no array form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/boxed_optional.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/host_actor.hpp"
#include "core/ledger.hpp"
#include "core/ordinary_records.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core {

enum class SourceFreshness : uint8_t { Fresh, Stale, Unavailable };
enum class ScopeKind : uint8_t { Project, Path, Tag, WorkItem, Agent };
enum class Severity : uint8_t { Hard, Soft, Info };
enum class DecisionStatus : uint8_t { Proposed, Accepted, Superseded, Rejected, Unknown };

// What a rule applies to: a kind and the value that goes with it (a path
// scope, a tag, a work item key or an agent).
struct Scope {
  ScopeKind type = ScopeKind::Project;
  std::string value;
  bool operator==(const Scope&) const = default;
};

struct Goal {
  ProjectionMeta meta;
  std::string title;
  std::string status;  // the ledger's own word: goals have no fixed status list
  std::optional<std::string> priority;
  std::vector<std::string> success_criteria;
  std::string summary;
  bool operator==(const Goal&) const = default;
};

struct Plan {
  ProjectionMeta meta;
  std::string title;
  std::string status;  // the ledger's own word
  std::vector<std::string> scope;
  std::string summary;
  std::optional<std::string> kind;
  std::vector<std::string> acceptance;
  bool operator==(const Plan&) const = default;
};

// One version of a decision document: its source, key and content fingerprint.
struct DocumentVersion {
  std::string source_id;  // ULID
  std::string external_key;
  std::string source_fingerprint;
  bool operator==(const DocumentVersion&) const = default;
};

// How a decision was adopted by a host edit.
struct DecisionAdoption {
  uint32_t version = 0;
  std::string request_key;
  core::HostActor actor;
  std::string reason;
  DocumentVersion candidate;
  std::optional<DocumentVersion> supersedes;
  std::string content_fingerprint;
  bool operator==(const DecisionAdoption&) const = default;
};

struct Decision {
  ProjectionMeta meta;
  std::string title;
  DecisionStatus status = DecisionStatus::Unknown;
  std::string raw_status;  // the status text as the ledger writes it
  std::string decision;
  std::string rationale;
  std::vector<std::string> affected_keys;
  std::vector<std::string> paths;
  std::optional<DecisionAdoption> adoption;
  std::optional<DocumentVersion> superseded_by;
  bool operator==(const Decision&) const = default;
};

struct Rule {
  ProjectionMeta meta;
  std::string text;
  std::optional<Severity> severity;  // absent: the ledger gave none the system knows
  std::optional<Scope> scope;
  std::vector<std::string> unresolved;
  bool operator==(const Rule&) const = default;
};

struct WorkItem {
  bool archived = false;
  // Kept on the heap: few items hold one, and every listing holds many items.
  BoxedOptional<core::OrdinaryCompletion> ordinary_completion;
  ProjectionMeta meta;
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> owner;
  bool required = false;
  std::string raw_status;  // the status text as the ledger writes it
  WorkStatus status = WorkStatus::Unknown;
  std::optional<std::string> priority;
  std::optional<std::string> milestone;
  std::optional<int64_t> score;
  std::optional<EvidenceLevel> evidence_level;
  std::string summary;
  std::string next_action;
  std::optional<std::string> blocker;
  std::vector<std::string> acceptance;  // acceptance criteria in source order
  std::vector<std::string> tags;
  std::vector<std::string> paths;
  bool operator==(const WorkItem&) const = default;
};

// A projected edge: a work item supporting a goal, or depending on another work item.
struct Edge {
  std::string id;          // ULID
  std::string project_id;  // ULID
  EntityKind from_kind = EntityKind::WorkItem;
  std::string from_key;
  std::string relation;  // "supports", "depends_on"
  EntityKind to_kind = EntityKind::WorkItem;
  std::string to_key;
  bool required = false;
  uint64_t revision = 0;
  SourceRef source_ref;
  bool operator==(const Edge&) const = default;
};

// Everything one source's ledger declares, as its projection stores it.
struct Catalog {
  std::vector<Goal> goals;
  std::vector<Plan> plans;
  std::vector<Rule> rules;
  std::vector<WorkItem> work_items;
  std::vector<Edge> edges;
  std::vector<Decision> decisions;
  std::vector<Evidence> evidence;
  std::vector<std::string> warnings;
  std::optional<workstream::WorkstreamProjection> workstream_projection;
  bool operator==(const Catalog&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(SourceFreshness, "fresh", "stale", "unavailable");
KIV_ENUM(ScopeKind, "project", "path", "tag", "work_item", "agent");
KIV_ENUM(Severity, "hard", "soft", "info");
KIV_ENUM(DecisionStatus, "proposed", "accepted", "superseded", "rejected", "unknown");

KIV_RECORD(Scope);
KIV_RECORD(DocumentVersion);
KIV_RECORD(DecisionAdoption);
KIV_RECORD(Goal);
KIV_RECORD(Plan);
KIV_RECORD(Rule);
KIV_RECORD(WorkItem);
KIV_RECORD(Decision);
KIV_RECORD(Edge);
KIV_RECORD(Catalog);

}  // namespace kiv::core::codec
