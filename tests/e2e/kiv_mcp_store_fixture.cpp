// Test fixture for the kiv-mcp end-to-end checks: creates a project store at
// <root>/.kiv/state.db holding one project row for <root> with the given id,
// as a registered project needs. Usage: kiv_mcp_store_fixture ROOT PROJECT_ID
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/opening/store_open.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kiv_mcp_store_fixture ROOT PROJECT_ID\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::canonical(argv[1]);
  std::filesystem::create_directories(root / ".kiv");
  auto store = kiv::store::opening::open_for_migration(root / ".kiv" / "state.db");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  auto inserted = store->connection.execute(
      "INSERT INTO projects(id,external_key,name,root,authority_mode) "
      "VALUES(?1,?1,'fixture',?2,'source_first')",
      std::string(argv[2]), root.string());
  if (!inserted) {
    std::fprintf(stderr, "%s\n", inserted.error().display().c_str());
    return 1;
  }
  return 0;
}
