// Catalog records projected from the project's ledgers: goals, plans, rules
// and a rule's scope, work items, decisions with their adoption, the edges
// between records, and the Catalog that one parse of a source yields, with
// the enumerations they carry (source freshness, scope kind, rule severity,
// decision status). The structs hold every
// field of their ledger form so later layers extend them rather than
// redefine them; the flattened JSON forms of WorkItem and Rule (whose
// ProjectionMeta keys stand at the top level) belong to the runtime codecs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/ledger.hpp"
#include "core/mutation/host_actor.hpp"
#include "core/ordinary/ordinary_records.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core {

enum class SourceFreshness : uint8_t { Fresh, Stale, Unavailable };
enum class ScopeKind : uint8_t { Project, Path, Tag, WorkItem, Agent };
enum class Severity : uint8_t { Hard, Soft, Info };

// What a rule applies to: a kind and the value that goes with it (a path
// scope, a tag, a work item key or an agent).
struct Scope {
  ScopeKind type = ScopeKind::Project;
  std::string value;
  bool operator==(const Scope&) const = default;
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
  std::optional<ordinary::OrdinaryCompletion> ordinary_completion;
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

struct Goal {
  ProjectionMeta meta;
  std::string title;
  std::string status;  // as the source writes it
  std::optional<std::string> priority;
  std::vector<std::string> success_criteria;
  std::string summary;
  bool operator==(const Goal&) const = default;
};

struct Plan {
  ProjectionMeta meta;
  std::string title;
  std::string status;  // as the source writes it
  std::vector<std::string> scope;
  std::string summary;
  std::optional<std::string> kind;
  std::vector<std::string> acceptance;
  bool operator==(const Plan&) const = default;
};

// One version of a registered source document: which source, which record in
// it and the content fingerprint of that version.
struct DocumentVersion {
  std::string source_id;  // ULID
  std::string external_key;
  std::string source_fingerprint;
  bool operator==(const DocumentVersion&) const = default;
};

// Who accepted a decision document, on what request, and which version.
struct DecisionAdoption {
  uint32_t version = 0;
  std::string request_key;
  mutation::HostActor actor;
  std::string reason;
  DocumentVersion candidate;
  std::optional<DocumentVersion> supersedes;
  std::string content_fingerprint;
  bool operator==(const DecisionAdoption&) const = default;
};

enum class DecisionStatus : uint8_t { Proposed, Accepted, Superseded, Rejected, Unknown };

struct Decision {
  ProjectionMeta meta;
  std::string title;
  DecisionStatus status = DecisionStatus::Unknown;
  std::string raw_status;
  std::string decision;
  std::string rationale;
  std::vector<std::string> affected_keys;
  std::vector<std::string> paths;
  std::optional<DecisionAdoption> adoption;
  std::optional<DocumentVersion> superseded_by;
  bool operator==(const Decision&) const = default;
};

// A relation between two projected records, named by kind and external key.
struct Edge {
  std::string id;          // ULID, drawn anew on every parse
  std::string project_id;  // ULID
  EntityKind from_kind = EntityKind::WorkItem;
  std::string from_key;
  std::string relation;  // "depends_on", "part_of", "supports"
  EntityKind to_kind = EntityKind::WorkItem;
  std::string to_key;
  bool required = false;
  uint64_t revision = 0;
  SourceRef source_ref;
  bool operator==(const Edge&) const = default;
};

// Everything one parse of a registered source yields for the store to project.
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
KIV_RECORD(Edge);

}  // namespace kiv::core::codec
