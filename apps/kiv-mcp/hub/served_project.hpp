// One served project: its canonical root, the identity the registry names for
// it, and the operation lock that orders its tool calls (reads together, a
// write alone).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/errors.hpp"

namespace kiv::mcp::hub {

// A reader-writer lock guarding no data, plus a flag that an abnormal end
// under the exclusive lock sets for good: a write cut off half-way may have
// left the project in a state no later call should build on.
struct OperationLock {
  std::shared_mutex mutex;
  std::atomic<bool> poisoned{false};
};

struct ServedProject {
  std::optional<std::string> identity;  // upper-case ULID; absent for the stdio project
  std::filesystem::path root;           // canonical
  OperationLock operation_lock;
};

// Reads the project id that the store under a root holds for that root.
using ProjectIdReader = std::function<core::Result<std::string>(const std::filesystem::path& root)>;

// The reader over the real store.
ProjectIdReader store_project_id_reader();

// Canonicalises `root` (Io on failure), requires a directory, and for a
// registered project verifies the identity.
core::Result<std::shared_ptr<ServedProject>> check_project_root(const std::filesystem::path& root,
                                                                std::optional<std::string> identity,
                                                                const ProjectIdReader& read_id);

// Nothing for a project without identity; otherwise the root must still be
// canonical as recorded and the store must hold the same project id.
core::Status verify_registered_identity(const ServedProject& project, const ProjectIdReader& read_id);

}  // namespace kiv::mcp::hub
