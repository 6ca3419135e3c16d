/*
 * Decides whether the store under a project root may be used, and reads the project's id from it.
 * resolve_store_path makes the checks and read_project_id goes through it first, so no store is
 * opened at a refused path. The read gate at the end is separate state, shared by the whole
 * process.
 */
#include "kiv-mcp/project/store_access.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/files.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "runtime/read_opening.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"

namespace kiv::mcp::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingStore = "KIV database; initialize this project first";
constexpr std::string_view kLinkedStore = "MCP runtime directory/database must not be a symbolic link";
constexpr std::string_view kNotLocalStore = "MCP requires an existing project-local KIV database";

// The missing store's refusal; where the folder holds the project's manifest (a fresh clone), with the
// command that takes the committed manifest up.
core::Error missing_store(const fs::path& root) {
  // The error_code overload does not throw: a failed look-up counts as no manifest, and the
  // refusal then goes without the added command.
  std::error_code ec;
  const bool clone = fs::is_regular_file(root / source::manifest::kManifestRelativePath, ec);
  return core::Error::not_found(std::string(kMissingStore) +
                                (clone ? std::string(runtime::doctor::kStoreMissingRepair) : std::string()));
}

// The entry's own kind; a missing entry and a link are the caller's refusals.
core::Status require_real_entry(const fs::path& path, const fs::path& root) {
  KIV_TRY_ASSIGN(auto kind, platform::file_kind_no_follow(path));
  if (!kind) return core::fail(missing_store(root));
  if (*kind == platform::FileKind::Symlink)
    return core::fail(core::Error::rule_violation(std::string(kLinkedStore)));
  return {};
}

}  // namespace

core::Error io_failure(const std::error_code& ec) {
  // On Linux a missing file reads "No such file or directory (os error 2)".
  return core::Error::io(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

core::Result<fs::path> resolve_store_path(const fs::path& root) {
  const fs::path runtime_dir = root / ".kiv";
  const fs::path database = runtime_dir / "state.db";
  // The folder comes before the file because not following links covers only the last part of a
  // path: with .kiv itself a link, the check of state.db would look through it.
  KIV_TRY(require_real_entry(runtime_dir, root));
  KIV_TRY(require_real_entry(database, root));
  // Both entries exist and are no links by now, so this settles their types: a folder named
  // state.db, for example, is refused as InvalidInput.
  KIV_TRY_ASSIGN(auto dir_kind, platform::file_kind(runtime_dir));
  KIV_TRY_ASSIGN(auto db_kind, platform::file_kind(database));
  if (dir_kind != platform::FileKind::Directory || db_kind != platform::FileKind::Regular)
    return core::fail(core::Error::invalid_input(std::string(kNotLocalStore)));
  std::error_code ec;
  const fs::path canonical_db = fs::canonical(database, ec);
  if (ec) return core::fail(io_failure(ec));
  const fs::path canonical_dir = fs::canonical(runtime_dir, ec);
  if (ec) return core::fail(io_failure(ec));
  // Both sides are canonical, so a link higher up in the root changes them alike and does not
  // cause a refusal. With /a linked to /b, the root /a/p gives /b/p/.kiv on both sides.
  if (canonical_db.parent_path() != canonical_dir)
    return core::fail(core::Error::invalid_input(std::string(kNotLocalStore)));
  return database;
}

core::Result<std::string> read_project_id(const fs::path& root) {
  KIV_TRY_ASSIGN(auto database, resolve_store_path(root));
  // A store of an older schema is still this project's: its first write upgrades it.
  KIV_TRY_ASSIGN(auto store, runtime::open_project_rows_store(database));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, source::project::find_project_by_root(store, root));
  return std::move(project.id);
}

ReadCopyGate& read_copy_gate() {
  // Built on the first call, which C++ makes safe among threads, and kept until the process ends,
  // so callers compete for the same permits.
  static ReadCopyGate gate;
  return gate;
}

}  // namespace kiv::mcp::project
