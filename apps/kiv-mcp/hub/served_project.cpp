/*
 * Decides whether a root can be served as a project and whether its store holds the registered
 * project id. One entry point fails on the first fault; the one for registered projects returns
 * the project together with its fault, so that a later call can check it again, and fails only for
 * a root that is no directory. Verification keeps no outcome between calls and reads the id anew
 * through the reader it is given, so a repaired store passes without a restart.
 */
#include "kiv-mcp/hub/served_project.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/ulid.hpp"
#include "kiv-mcp/project/store_access.hpp"

namespace kiv::mcp::hub {

namespace fs = std::filesystem;

namespace {

core::Error not_a_directory() {
  return core::Error::invalid_input("MCP project root must be a directory");
}

// The store holds another project id than the registry names: what the operator changes, either way.
core::Error identity_changed(const ServedProject& project, const std::string& stored) {
  // The identity has to be present here; the callers have set or tested it before they compare
  // ids.
  const std::string& registered = *project.identity;
  // An id that is no valid ULID is quoted as the store holds it.
  const std::string found = core::ulid::is_valid(stored) ? core::ulid::canonical(stored) : stored;
  const std::string where = project.registry_line > 0
                                ? fmt::format("on registry line {}", project.registry_line)
                                : std::string("for it in the registry");
  return core::Error::rule_violation(fmt::format(
      "registered project identity changed: the registry names project {} at {}, but its store holds project "
      "{}; if that store is the project's now (its .kiv/ was initialised again), set project_id = \"{}\" {} "
      "and restart kiv-mcp, else put back the store of project {}",
      registered, project.root.string(), found, found, where, registered));
}

// Only the stored id is brought to canonical form, so `identity` has to be canonical already: a
// stored "01j..." matches a registered "01J...", but not the other way round.
bool is_identity(const std::string& stored, const std::string& identity) {
  return core::ulid::is_valid(stored) && core::ulid::canonical(stored) == identity;
}

// A registered root that cannot be made canonical: one that is gone says what to do.
core::Error unreachable_root(const fs::path& root, const std::error_code& ec) {
  const core::Error failure = project::io_failure(ec);
  // Both codes mean that the path no longer leads to the folder: a part of it is missing, or a
  // parent is no directory now. Other failures, such as denied permission, keep their plain text,
  // since advice about a move would not fit them.
  if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return failure;
  return core::Error::io(fmt::format(
      "registered project root {} is gone ({}): if the project was moved, rebind its store in its new folder "
      "(kiv status there prints the kiv doctor repair rebind-root command it needs), then point this "
      "project's root in the registry at that folder and restart kiv-mcp",
      root.string(), failure.text));
}

}  // namespace

ProjectIdReader store_project_id_reader() {
  return &project::read_project_id;
}

core::Result<std::shared_ptr<ServedProject>> check_project_root(const fs::path& root,
                                                                std::optional<std::string> identity,
                                                                const ProjectIdReader& read_id) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::fail(project::io_failure(ec));
  // With an error code passed in, is_directory returns false on failure too, so a root whose
  // status cannot be read is refused here as well.
  if (!fs::is_directory(canonical, ec)) return core::fail(not_a_directory());
  auto project = std::make_shared<ServedProject>();
  project->root = std::move(canonical);
  project->identity = std::move(identity);
  // Root and identity have to be set before this check, which reads both. Without an identity it
  // succeeds at once and the store is not read.
  KIV_TRY(verify_registered_identity(*project, read_id));
  return project;
}

core::Result<RegisteredProject> serve_registered_project(const fs::path& root, std::string identity,
                                                         size_t registry_line,
                                                         const ProjectIdReader& read_id) {
  auto project = std::make_shared<ServedProject>();
  project->identity = std::move(identity);
  project->registry_line = registry_line;
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    // As written, without a trailing separator, so that it names the same root as its canonical form would.
    fs::path written = root.lexically_normal();
    // A path ending in a separator has no filename: "/srv/gone/" becomes "/srv/gone", while "/" is
    // its own parent and stays as it is.
    if (!written.has_filename() && written.has_parent_path()) written = written.parent_path();
    project->root = std::move(written);
    return RegisteredProject{project, core::fail(unreachable_root(project->root, ec))};
  }
  if (!fs::is_directory(canonical, ec)) return core::fail(not_a_directory());
  project->root = std::move(canonical);
  core::Result<std::string> stored = read_id(project->root);
  if (!stored) return RegisteredProject{project, core::fail(std::move(stored).error())};
  if (!is_identity(*stored, *project->identity))
    return RegisteredProject{project, core::fail(identity_changed(*project, *stored))};
  return RegisteredProject{project, {}};
}

core::Status verify_registered_identity(const ServedProject& project, const ProjectIdReader& read_id) {
  if (!project.identity) return {};
  std::error_code ec;
  const fs::path now = fs::canonical(project.root, ec);
  if (ec) return core::fail(unreachable_root(project.root, ec));
  // A symlink put in place of the root or of a folder above it resolves to another path, so the
  // call is refused before that other store is read.
  if (now != project.root) return core::fail(core::Error::rule_violation("registered project root changed"));
  KIV_TRY_ASSIGN(const std::string stored, read_id(project.root));
  if (!is_identity(stored, *project.identity)) return core::fail(identity_changed(project, stored));
  return {};
}

}  // namespace kiv::mcp::hub
