// The intake plan: what accepting a source mapping will do, computed without
// writing anything. It names every file the acceptance creates or replaces
// with its exact new text, the bytes each source has now, the problems the
// sources show, how the project looks once the sources are indexed (into a
// private in-memory store), and the runtime files that will come into being.
// Its fingerprint covers all of it, so an acceptance that rebuilds the plan
// and finds another fingerprint knows that something changed since review.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "runtime/organization/organization_report.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::onboarding {

enum class IntakeOperation : uint8_t { Init, SourceConfigure };

inline constexpr uint64_t kPlannedFileReadCap = 4194304;
inline constexpr std::string_view kIgnoreFile = ".gitignore";
inline constexpr std::string_view kIgnoreHeader = "# KIV local runtime state";
// The runtime files a repository must never carry: the store and its
// companions, runtime folders (a restore's holds whole copies of the store),
// the workspace credentials (a secret key), and this machine's workspace
// state with its lock; and, anywhere in the tree, the files a writer stages
// beside its target before it renames them into place (a workspace exchange's
// and a source file's), which a killed writer leaves until its next run. A
// block an earlier release wrote keeps counting for every entry it holds; a
// later acceptance appends only the missing ones. The content reviews under
// `.kiv/content-reviews/` are not among them: a repository carries them with
// the documents they cover, so that a clone reads those documents too.
inline constexpr std::string_view kIgnoreEntries[] = {
    ".kiv/state.db",    ".kiv/state.db-*",     ".kiv/artifacts/",          ".kiv/mutations/",
    ".kiv/cache/",      ".kiv/clients/",       ".kiv/executions/",         ".kiv/workspace-credentials.json",
    ".kiv/restores/",   ".kiv/workspace.json", ".kiv/workspace.json.lock", ".*.kiv-tmp",
    ".kiv-write-*.tmp",
};
inline constexpr std::string_view kPlanAtomicity =
    "individual_files_only; partial_initialization_can_remain_on_failure";

// Project-relative path -> the complete text planned for it, in path byte order.
using PlannedFiles = std::map<std::string, std::string>;

struct PlannedFileWrite {
  std::string path;
  std::string action;  // create, no_change, replace
  std::optional<std::string> before_fingerprint;
  std::string after_fingerprint;
  std::string after_text;
  bool operator==(const PlannedFileWrite&) const = default;
};

// The file under the root (an absolute path stands alone), read exactly under
// the cap and screened; nullopt when nothing is there.
core::Result<std::optional<std::string>> read_optional_project_file(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path,
                                                                    uint64_t cap);

// The entries of the ignore block that no line of `text` holds, in block order.
std::vector<std::string_view> missing_ignore_entries(std::string_view text);
// What initialisation appends to an ignore file holding `text`: empty when
// every entry is present, else the block after an empty line (and after a
// line feed closing a last line that lacks one).
std::string ignore_block_to_append(std::string_view text);

// RuleViolation "initialization cannot append to a symlinked .gitignore" when
// the root's ignore file is a link: appending would write wherever it leads.
core::Status refuse_symlinked_ignore_file(const std::filesystem::path& root);

core::Result<PlannedFileWrite> plan_file_write(const std::filesystem::path& root, std::string_view path,
                                               std::string text);

// What the planned files found on disk are to the plan.
enum class PlannedFileBasis : uint8_t {
  AsFound,     // planned against what stands there now
  OwnStaging,  // the acceptance of this very plan staged them: planned as before it did
};

// The plan as a JSON value, keys sorted. `root` is the canonical project root.
core::Result<core::Json> build_intake_plan(const std::filesystem::path& root,
                                           const source::manifest::Manifest& manifest,
                                           const PlannedFiles& planned_files, IntakeOperation operation,
                                           PlannedFileBasis basis = PlannedFileBasis::AsFound);

// Indexes the exact planned bytes into a private in-memory store (a copy of
// the project's store when it has one) and reports what the indexing found
// and what the organization diagnosis makes of the indexed project.
core::Result<core::Json> semantic_preflight(const std::filesystem::path& root,
                                            const source::manifest::Manifest& manifest,
                                            const source::indexer::PreviewSourceInventory& snapshots);

// The organization diagnosis of the project `scan` indexed into `store`, as
// onboarding reports it: on the main line, with no source SHA to verify
// completions against, and with sources readable only if the scan completed.
core::Result<runtime::organization::OrganizationReport> diagnose_indexed_project(
    store::opening::StoreHandle& store, const core::records::ProjectionSummary& scan);

// The organization diagnosis's gaps as the plan shows them: each element's
// code, target, detail and action (null where it has none); empty unless
// `gaps` is an array.
core::Json compact_gap_entries(const core::Json& gaps);

// The member `key` of `object`; null when `object` is no object or lacks it.
core::Json member_or_null(const core::Json& object, std::string_view key);

// The plan's writes, read back from its JSON form.
core::Result<std::vector<PlannedFileWrite>> plan_writes(const core::Json& plan);

// SourceConflict "intake preview changed; ..." unless `expected` is absent or
// equals the plan's fingerprint byte for byte.
core::Status check_preview_fingerprint(const core::Json& plan, std::optional<std::string_view> expected);
// IntakePreflightRejected unless the plan's `can_apply` is true.
core::Status require_applicable_plan(const core::Json& plan);
// SourceConflict "<path> changed after preview" unless the file still has the
// bytes (or the absence) the write was planned against.
core::Status verify_write_base(const std::filesystem::path& root, const PlannedFileWrite& write);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::PlannedFileWrite);
}  // namespace kiv::core::codec
