#include "kiv/frame/read_frame.hpp"

#include <system_error>
#include <utility>

#include "core/codec/record.hpp"
#include "kiv/frame/project_root.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/source_sha.hpp"
#include "runtime/status/summary_text.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/project/project_lookup.hpp"
#include "source/snapshot/query_snapshot.hpp"

namespace kiv::cli::frame {
namespace {

namespace fs = std::filesystem;

struct ProjectPaths {
  fs::path root;      // canonical
  fs::path database;  // inside the canonical runtime directory
};

// The steps every opening begins with. The project root is the canonical
// `--project` itself, not the runtime directory's parent: `.kiv` may be a
// link to a folder elsewhere inside the root.
core::Result<ProjectPaths> locate_project(std::string_view project) {
  KIV_TRY_ASSIGN(fs::path runtime, resolve_project_root(project, RootMode::Read));
  KIV_TRY_ASSIGN(fs::path root, canonical_project_root(project));
  return ProjectPaths{std::move(root), runtime / "state.db"};
}

// Refuses, before any store opening could create it, a database that is not there.
core::Status require_database(const fs::path& database, std::string_view missing) {
  KIV_TRY_ASSIGN(auto kind, platform::file_kind(database));
  if (kind != platform::FileKind::Regular) return core::fail(core::Error::not_found(std::string(missing)));
  return {};
}

// The database opened by `open` and the project of the root, nothing refreshed.
core::Result<ProjectRead> read_without_refresh(
    ProjectPaths paths, core::Result<store::opening::StoreHandle> (*open)(const fs::path&)) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open(paths.database));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord found,
                 source::project::find_project_by_root(store, paths.root));
  return ProjectRead{.root = std::move(paths.root), .project = std::move(found), .store = std::move(store)};
}

}  // namespace

core::Result<fs::path> canonical_project_root(std::string_view project) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(project), ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(fs::path(project)), ec.value()));
  return root;
}

core::Result<ProjectRead> open_refreshed_read(std::string_view project) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_project(project));
  KIV_TRY(require_database(paths.database, kMissingDatabase));
  KIV_TRY_ASSIGN(runtime::RefreshedRead refreshed, runtime::open_refreshed_read(paths.root, paths.database));
  return ProjectRead{.root = std::move(paths.root),
                     .project = std::move(refreshed.project),
                     .store = std::move(refreshed.store),
                     .source_refresh_performed = true,
                     .source_refresh = std::move(refreshed.summary)};
}

core::Result<ProjectRead> open_snapshot_read(std::string_view project, bool cached,
                                             const source::snapshot::BeforeCopy& before_copy) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_project(project));
  KIV_TRY(require_database(paths.database, kMissingDatabaseForSnapshot));
  using source::snapshot::SourceBasis;
  const SourceBasis basis = cached ? SourceBasis::Recorded : SourceBasis::Refreshed;
  KIV_TRY_ASSIGN(
      source::snapshot::QuerySnapshot snapshot,
      source::snapshot::open_project_snapshot(paths.root, paths.database, basis,
                                              cached ? source::snapshot::BeforeCopy() : before_copy));
  core::Json metadata = source::snapshot::snapshot_metadata_json(
      snapshot.project, snapshot.source_state_fingerprint, snapshot.projection_summary, basis);
  return ProjectRead{.root = std::move(paths.root),
                     .project = std::move(snapshot.project),
                     .store = std::move(snapshot.snapshot_store),
                     .source_refresh_performed = !cached,
                     .source_refresh = std::move(snapshot.projection_summary),
                     .snapshot = std::move(metadata),
                     .read_only = cached};
}

namespace {

// One held read of the store in place; a store that cannot be read so (an older
// schema, a store not owned) gets the plain read's refusal, which names the remedy.
core::Result<store::opening::StoreHandle> open_current_in_place(const fs::path& database) {
  core::Result<store::opening::StoreHandle> held =
      runtime::open_read_store(database, runtime::ReadHold::Held);
  if (held) return held;
  return runtime::open_read_store(database, runtime::ReadHold::Plain);
}

}  // namespace

core::Result<ProjectRead> open_current_read(std::string_view project) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_project(project));
  return read_without_refresh(std::move(paths), open_current_in_place);
}

core::Result<ProjectRead> open_held_read(std::string_view project) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_project(project));
  KIV_TRY(require_database(paths.database, kMissingDatabase));
  // An older schema is brought up to date first, as a plain opening would.
  KIV_TRY_ASSIGN(runtime::RecordedRead held,
                 runtime::open_recorded_read(paths.root, paths.database, runtime::ReadHold::HeldUpToDate));
  return ProjectRead{
      .root = std::move(paths.root), .project = std::move(held.project), .store = std::move(held.store)};
}

core::Result<ProjectRead> open_refreshed_snapshot(std::string_view project) {
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(project, false));
  KIV_TRY(require_source_refresh(read));
  read.source_refresh.reset();
  return read;
}

core::Result<ProjectRead> open_context_read(std::string_view project) {
  core::Result<ProjectRead> read = open_snapshot_read(project, false);
  if (read || read.error().kind != core::ErrorKind::SourceStale) return read;
  // Sources no refresh can record (a store that may only be read, a full
  // disk): the context is compiled from the state last recorded.
  const auto unrecordable = [&](std::string_view text) {
    return read.error().text.starts_with(text.substr(0, text.find("{}")));
  };
  if (!unrecordable(source::snapshot::kReadOnlySourcesChanged) &&
      !unrecordable(source::snapshot::kFullDiskSourcesChanged))
    return read;
  return open_snapshot_read(project, true);
}

namespace {

ProjectRead write_read(fs::path root, runtime::OpenedWrite write, bool refreshed) {
  return ProjectRead{.root = std::move(root),
                     .project = std::move(write.project),
                     .store = std::move(write.store),
                     .source_refresh_performed = refreshed};
}

// The steps before a write opening: the project located, and a database that
// is not there named as `missing` says (the store names it by its path).
core::Result<ProjectPaths> locate_write(std::string_view project, MissingDatabase missing) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_project(project));
  if (missing == MissingDatabase::InitializeFirst)
    KIV_TRY(require_database(paths.database, kMissingDatabase));
  return paths;
}

}  // namespace

core::Result<ProjectRead> open_project_write(std::string_view project, MissingDatabase missing) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_write(project, missing));
  KIV_TRY_ASSIGN(runtime::OpenedWrite write, runtime::open_recorded_write(paths.root, paths.database));
  return write_read(std::move(paths.root), std::move(write), false);
}

core::Result<ProjectRead> open_refreshed_write(std::string_view project,
                                               std::optional<uint64_t> expected_revision,
                                               runtime::WritePurpose purpose, MissingDatabase missing) {
  KIV_TRY_ASSIGN(ProjectPaths paths, locate_write(project, missing));
  KIV_TRY_ASSIGN(runtime::OpenedWrite write,
                 runtime::open_write(paths.root, paths.database, expected_revision, purpose));
  return write_read(std::move(paths.root), std::move(write), true);
}

core::Status verify_snapshot_revision(ProjectRead& read) {
  return runtime::require_revision_unchanged(read.store, read.project);
}

core::Status check_source_sha(const std::optional<std::string>& source_sha) {
  return runtime::check_source_sha(source_sha, runtime::kCommandSourceSha);
}

core::Result<std::optional<std::string>> select_branch(ProjectRead& read,
                                                       const std::optional<std::string>& selector) {
  return runtime::select_branch(opened_read(read), selector);
}

runtime::OpenedRead opened_read(ProjectRead& read) {
  return {.store = read.store,
          .project = read.project,
          .root = read.root,
          .projection_complete = !read.source_refresh || read.source_refresh->projection_complete,
          .source_refresh = read.source_refresh ? &*read.source_refresh : nullptr,
          // A snapshot read not cached refreshed or proved its sources on the read it holds.
          .sources_proven = read.snapshot.has_value() && !read.read_only && read.source_refresh.has_value()};
}

core::Status require_source_refresh(const ProjectRead& read) {
  if (read.source_refresh && !read.source_refresh->projection_complete) {
    return core::fail(source::indexer::incomplete_refresh_error(*read.source_refresh, kRefreshIncomplete));
  }
  return {};
}

core::Json read_envelope_json(const ProjectRead& read, uint64_t project_revision) {
  return core::Json{
      {"freshness_basis", read.source_refresh_performed ? "source_refresh" : "runtime_database"},
      {"ok", true},
      {"project_revision", project_revision},
      {"source_refresh_performed", read.source_refresh_performed},
  };
}

core::Json read_metadata_json(const ProjectRead& read) {
  core::Json issues = core::Json::array();
  uint64_t warnings = 0;
  bool complete = true;
  if (read.source_refresh) {
    complete = read.source_refresh->projection_complete;
    for (const auto& issue : read.source_refresh->issues) issues.push_back(core::codec::to_json(issue));
    for (const auto& source : read.source_refresh->sources) warnings += source.warnings.size();
  }
  core::Json out{
      {"freshness_basis", read.read_only ? "last_recorded_source_state" : "source_refresh"},
      {"ok", complete},
      {"project_revision", read.project.project_revision},
      {"read_only", read.read_only},
      {"source_issues", std::move(issues)},
      {"source_refresh_performed", !read.read_only},
      {"source_warnings", warnings},
  };
  if (read.snapshot) out["snapshot"] = *read.snapshot;
  return out;
}

std::string screen_display_text(std::string_view text) {
  return runtime::status::summary_text(text);
}

core::Status emit_output(Output& out, const core::Json& value, std::string_view text, bool json) {
  if (!json) return out.write(std::string(text) + "\n");
  // The writer copies text bytes as they are; what would not read back as
  // JSON is refused before anything is printed.
  if (!core::json::texts_are_utf8(value)) {
    return core::fail(core::Error::json("output contains text that is not valid UTF-8"));
  }
  return out.write(core::json::pretty(value) + "\n");
}

std::string_view without_final_newline(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace kiv::cli::frame
