#include "kiv-mcp/hub/served_project.hpp"

#include <system_error>

#include "core/ulid.hpp"
#include "kiv-mcp/project/store_access.hpp"

namespace kiv::mcp::hub {

namespace fs = std::filesystem;

ProjectIdReader store_project_id_reader() {
  return &project::read_project_id;
}

core::Result<std::shared_ptr<ServedProject>> check_project_root(const fs::path& root,
                                                                std::optional<std::string> identity,
                                                                const ProjectIdReader& read_id) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::fail(project::io_failure(ec));
  if (!fs::is_directory(canonical, ec))
    return core::fail(core::Error::invalid_input("MCP project root must be a directory"));
  auto project = std::make_shared<ServedProject>();
  project->root = std::move(canonical);
  project->identity = std::move(identity);
  KIV_TRY(verify_registered_identity(*project, read_id));
  return project;
}

core::Status verify_registered_identity(const ServedProject& project, const ProjectIdReader& read_id) {
  if (!project.identity) return {};
  std::error_code ec;
  const fs::path now = fs::canonical(project.root, ec);
  if (ec) return core::fail(project::io_failure(ec));
  if (now != project.root) return core::fail(core::Error::rule_violation("registered project root changed"));
  KIV_TRY_ASSIGN(const std::string stored, read_id(project.root));
  if (!core::ulid::is_valid(stored) || core::ulid::canonical(stored) != *project.identity)
    return core::fail(core::Error::rule_violation("registered project identity changed"));
  return {};
}

}  // namespace kiv::mcp::hub
