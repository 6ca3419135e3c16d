// Catalog records projected from the project's ledgers that the core's rules
// read: work items, rules and a rule's scope, with the enumerations they
// carry (source freshness, scope kind, rule severity). The structs hold every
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
#include "core/ordinary/ordinary_records.hpp"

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

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(SourceFreshness, "fresh", "stale", "unavailable");
KIV_ENUM(ScopeKind, "project", "path", "tag", "work_item", "agent");
KIV_ENUM(Severity, "hard", "soft", "info");

KIV_RECORD(Scope);

}  // namespace kiv::core::codec
