// The re-checks that guard every completion on evidence, run when the
// completion is proposed, reviewed, applied and recovered: the binding's
// reports are read again from disk and must still be the registered, current,
// passing reports that cover every criterion; and every source behind the
// work item's dependency graph must be current. Both only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::completion {

// Succeeds at once when `request` carries no completion binding. `root` is
// the canonical project directory; `session` the session completing the work
// (a stored proposal's creating session). Errors: SourceConflict "completion
// target identity changed"; InvalidInput "completion requires a session";
// Unsupported "completion requires a registered local report file";
// EvidenceMissing "completion report cannot be the changing source or mutable
// runtime state", "evidence source identity changed", "evidence <id> has no
// valid completion report: <why>", "evidence <id> does not verify acceptance:
// <criterion>"; DependencyBlocked "work has an active blocker; resolve it
// before completion"; and those of the store, source and file checks called.
core::Status verify_completion_report(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      const std::string& project_id,
                                      const core::mutation::MutationPatch& request,
                                      const std::optional<std::string>& session);

// Every source that projects a work item reachable from `work_key` along
// depends_on edges is current (each checked once), and every edge was
// declared by one of them or by `own_source_id`; SourceConflict "dependency
// edge source has no verified current work projection" otherwise.
core::Status verify_dependency_sources(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       const std::string& project_id, const std::string& work_key,
                                       const std::string& own_source_id);

}  // namespace kiv::runtime::completion
