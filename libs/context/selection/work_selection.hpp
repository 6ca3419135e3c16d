// What a context is about: whether it is read through a workstream-scoped
// read, which work item and agent session it serves (and how they were
// chosen), which goals a workstream context shows, and the list of entities
// a compiled context draws on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/reads/context_reads.hpp"
#include "context/request/context_request.hpp"
#include "context/rules/rule_context.hpp"
#include "core/errors.hpp"

namespace kiv::context::selection {

inline constexpr std::string_view kLocalOwnerRole = "local-project-owner";

// How the work item was chosen; the context output carries it as `selection_basis`.
enum class SelectionBasis : uint8_t {
  ExplicitWork,
  ExplicitWorkDetachedSession,
  ExplicitWorkMissing,
  Session,
  SessionWorkRetired,
  SourceCurrent,
  None,
};
std::string_view basis_name(SelectionBasis basis);

struct WorkSelection {
  std::optional<reads::SessionRecord> session;
  std::optional<reads::SourcedWorkItem> work;
  SelectionBasis basis = SelectionBasis::None;
};

// A reader scope a caller may supply in place of the local owner.
struct ReaderScope {
  reads::ReadPrincipal principal;
  reads::ScopedReadBinding binding;
};

// No boundary (null) unless the caller gave a reader scope or the workstream
// catalog is in source mode; then a scoped read over the caller's snapshot.
core::Result<std::unique_ptr<reads::ScopedRead>> open_workstream_boundary(
    reads::ContextReads& store, const reads::ProjectRecord& project, const request::ContextRequest& request,
    const std::optional<ReaderScope>& reader_scope);

core::Result<WorkSelection> select_work(reads::ContextReads& store, const reads::ProjectRecord& project,
                                        const std::optional<std::string>& context_branch,
                                        const request::ContextRequest& request, reads::ScopedRead* scoped);

// True for done, retired, canceled, cancelled, archived and completed in any ASCII case, untrimmed.
bool is_closed_goal_status(std::string_view status);

core::Result<std::vector<reads::Goal>> select_workstream_goals(reads::ScopedRead& scoped,
                                                               const std::vector<std::string>& goal_keys);

// Pieces of a dependency resolution the entity list reads.
struct ResolvedIds {
  std::vector<std::string> accepted_decisions;
  std::vector<std::string> uncertain_decisions;
  std::vector<std::string> evidence;
};

struct ContextEntity {
  std::string kind;  // "goals", "rules", "decisions", "evidence"
  std::string id;    // ULID
  bool operator==(const ContextEntity&) const = default;
};

std::vector<ContextEntity> collect_context_entities(const std::vector<reads::Goal>& goals,
                                                    const rules::RuleContext& rules,
                                                    const ResolvedIds& dependencies);

}  // namespace kiv::context::selection
