/*
 * Builds the config of a test machine and opens it as an exchange context. Machines made with the
 * same shared folder meet in one store, while root and state file stay their own. Opening wraps
 * that folder in a new store object and loads the state over it; a failed load becomes an
 * exception, so tests get a context and not a result to check.
 */
#include "workspace/testing/workspace_fixture.hpp"

#include <stdexcept>

#include "workspace/testing/project_files.hpp"

namespace kiv::workspace::testing {

state::ExchangeContext Machine::open() const {
  return open_with(std::make_unique<backend::LocalDirectoryStore>(*config.store.path));
}

state::ExchangeContext Machine::open_with(std::unique_ptr<backend::WorkspaceStore> store) const {
  auto context = state::load_state(config, std::move(store));
  if (!context) throw std::runtime_error(context.error().text);
  return std::move(*context);
}

void Machine::write(const std::string& path, std::string_view bytes) const {
  write_file(root / path, bytes);
}

std::string Machine::read(const std::string& path) const {
  return read_file(root / path);
}

Machine make_machine(const std::filesystem::path& base, const std::string& host,
                     const std::filesystem::path& shared, std::vector<std::string> track) {
  Machine machine;
  // The host names the root, so machines under one base need different hosts to keep their state
  // files apart.
  machine.root = base / host;
  std::filesystem::create_directories(machine.root);
  std::filesystem::create_directories(shared);
  config::WorkspaceConfig& c = machine.config;
  c.project_key = "k";
  c.root = machine.root;
  c.host = host;
  c.track = std::move(track);
  // Only a path is set: no state file is written here, so the first open starts from an empty
  // record.
  c.state_path = machine.root / ".kiv/workspace.json";
  c.credentials_path = machine.root / ".kiv/workspace-credentials.json";
  c.config_path = machine.root / "remote_workspace.toml";
  c.store.backend = "local";
  c.store.endpoint = std::string(config::kPlaceholderEndpoint);
  c.store.region = "auto";
  c.store.path = shared;
  c.store.concurrency = 4;
  return machine;
}

}  // namespace kiv::workspace::testing
