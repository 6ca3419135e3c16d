// One served project: its canonical root, the identity the registry names for
// it, and the operation lock that orders its tool calls (reads together, a
// write alone).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  size_t registry_line = 0;             // of its project_id in the registry file; 0 when not known
  OperationLock operation_lock;
  // The highest revision of the project this server has seen in its store:
  // a write expecting less is stale, whatever else the store holds.
  std::atomic<uint64_t> revision_seen{0};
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

// A registered project, served whether or not it can be verified now: a root
// that cannot be made canonical (gone, or moved away) is kept as written, and
// a store that cannot be read for it (a moved project not yet rebound) or
// that holds another project id (its `.kiv/` initialised again) is read again
// by each call, which answers with what to do, so the other projects are
// served. `verified` is the first fault. A root that is no directory is
// still refused. `registry_line` is where the registry names its project id.
struct RegisteredProject {
  std::shared_ptr<ServedProject> project;
  core::Status verified;
};
core::Result<RegisteredProject> serve_registered_project(const std::filesystem::path& root,
                                                         std::string identity, size_t registry_line,
                                                         const ProjectIdReader& read_id);

// Nothing for a project without identity; otherwise the root must still be
// canonical as recorded (a root that is gone is named with what to do) and
// the store must hold the same project id (another one is named, with the
// registry line to change).
core::Status verify_registered_identity(const ServedProject& project, const ProjectIdReader& read_id);

}  // namespace kiv::mcp::hub
