// Workstreams: named, versioned scopes of work that each own a set of work
// items exclusively, with the catalog of a project, the ownership of work,
// the read grants of a reader, and the records of a scoped read. The rules
// over them are in workstream/workstream_rules.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::workstream {

enum class WorkstreamState : uint8_t { Active, Paused, Archived };

struct Workstream {
  std::string id;  // ULID
  std::string project_id;
  std::string external_key;
  std::string title;
  WorkstreamState state = WorkstreamState::Active;
  uint64_t authority_version = 0;
  std::vector<std::string> goal_keys;
  std::vector<std::string> acceptance_contracts;
  bool operator==(const Workstream&) const = default;
};

struct WorkstreamCatalog {
  uint32_t version = 0;
  std::string project_id;
  std::optional<std::string> legacy_default;  // ULID of one of `workstreams`
  std::vector<Workstream> workstreams;
  bool operator==(const WorkstreamCatalog&) const = default;
};

struct WorkstreamOwnership {
  std::string workstream_id;  // ULID
  std::string project_id;
  std::string work_item_id;
  bool operator==(const WorkstreamOwnership&) const = default;
};

// What a workstream ledger's source projection declares: the catalog and
// which workstream owns each of its work items.
struct WorkstreamProjection {
  WorkstreamCatalog catalog;
  std::vector<WorkstreamOwnership> ownership;
  bool operator==(const WorkstreamProjection&) const = default;
};

// One workstream as a ledger's `workstreams` section declares it; the
// project is added when the catalog is built.
struct Definition {
  std::string id;  // ULID
  std::string external_key;
  std::string title;
  WorkstreamState state = WorkstreamState::Active;
  uint64_t authority_version = 0;
  std::vector<std::string> goal_keys;
  std::vector<std::string> acceptance_contracts;
  bool operator==(const Definition&) const = default;
};

// A ledger's `workstreams` section.
struct Definitions {
  uint32_t version = 0;
  std::optional<std::string> legacy_default;  // ULID
  std::vector<Definition> definitions;
  bool operator==(const Definitions&) const = default;
};

// A work item changing its owning workstream (source event payloads).
struct WorkstreamMove {
  std::string work_item_id;
  std::string from;  // ULID
  std::string to;    // ULID
  uint64_t expected_ownership_revision = 0;
  bool operator==(const WorkstreamMove&) const = default;
};

// The workstream binding of a session, as session and checkpoint events carry it.
struct SessionWorkstream {
  std::string project_id;
  std::string session_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> workstream_id;  // ULID
  std::optional<uint64_t> ownership_revision;
  std::optional<uint64_t> authority_version;
  bool operator==(const SessionWorkstream&) const = default;
};

enum class AccessKind : uint8_t { Read, Write, Other };

struct ScopeGrant {
  std::string workstream_id;       // ULID
  uint64_t authority_version = 0;  // the version the grant was issued for
  bool read = false;
  bool write = false;
  bool other = false;
  bool allows(AccessKind kind) const {
    return kind == AccessKind::Read ? read : kind == AccessKind::Write ? write : other;
  }
  bool operator==(const ScopeGrant&) const = default;
};

// What a reader (an MCP client) may see or change, per workstream.
struct ReadGrant {
  std::string project_id;
  std::string principal;
  std::vector<ScopeGrant> scopes;
  bool operator==(const ReadGrant&) const = default;
};

// The workstream binding the store keeps for a session.
struct SessionWorkstreamBinding {
  std::string workstream_id;  // ULID
  std::string project_id;
  std::string work_item_id;
  std::string session_id;
  bool operator==(const SessionWorkstreamBinding&) const = default;
};

struct ScopedReadRequest {
  std::optional<std::string> requested_workstream;     // ULID
  std::optional<std::string> conversation_workstream;  // ULID
  std::optional<WorkstreamOwnership> work_ownership;
  std::optional<SessionWorkstreamBinding> session_binding;
  AccessKind access = AccessKind::Read;
};

enum class ReadBindingBasis : uint8_t { WorkOwnership, SessionBinding, Requested, Conversation, SoleGrant };

struct ScopedReadPlan {
  std::string workstream_id;
  std::string project_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  uint64_t authority_version = 0;
  ReadBindingBasis basis = ReadBindingBasis::SoleGrant;
  bool operator==(const ScopedReadPlan&) const = default;
};

}  // namespace kiv::core::workstream

namespace kiv::core::codec {

KIV_ENUM(workstream::WorkstreamState, "active", "paused", "archived");
KIV_ENUM(workstream::AccessKind, "read", "write", "other");
KIV_ENUM(workstream::ReadBindingBasis, "work_ownership", "session_binding", "requested", "conversation",
         "sole_grant");

KIV_RECORD(workstream::Workstream);
KIV_RECORD(workstream::WorkstreamMove);
KIV_RECORD(workstream::SessionWorkstream);
KIV_RECORD(workstream::WorkstreamCatalog);
KIV_RECORD(workstream::WorkstreamOwnership);
KIV_RECORD(workstream::WorkstreamProjection);
KIV_RECORD(workstream::Definition);
KIV_RECORD(workstream::Definitions);

}  // namespace kiv::core::codec
