// The operator-owned registry of the shared HTTP mode: the projects served,
// the clients that may call, the environment variable holding each client's
// bearer token, their grants, and the Host and Origin values the endpoint
// accepts. Loaded once at start-up; only token digests are kept.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/workstream/workstream_records.hpp"
#include "kiv-mcp/hub/call_limiter.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/hub/served_project.hpp"

namespace kiv::mcp::hub {

using TokenDigest = std::array<unsigned char, 32>;

struct RegisteredClient {
  std::string id;
  std::set<std::string> read;  // the write keys included
  std::set<std::string> write;
  std::map<std::string, core::workstream::ReadGrant> workstreams;  // by project identity
  TokenDigest token_digest{};
};

struct Registry {
  std::vector<RegisteredClient> clients;  // file order
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  std::shared_ptr<CallLimiter> call_limiter;
  std::map<std::string, std::shared_ptr<ServedProject>> projects;  // by key
  // The projects served that could not be verified at start-up, by key, with the fault each call meets.
  std::vector<std::pair<std::string, core::Error>> unverified;
};

inline constexpr size_t kMaxRegistryBytes = 1048576;

// 1..128 bytes of ASCII letters, digits, "-", "." and "_": project keys,
// client ids and token variable names.
bool is_project_key(std::string_view text);

// Reads and checks the whole file, opens every project's store to verify its
// identity, reads every client's token from the environment. The first
// failed check (projects before clients, file order) is the error; a project
// whose root is gone, whose store cannot be read for it or holds another
// project id is served all the same and listed in `unverified` (see
// serve_registered_project).
core::Result<std::shared_ptr<const Registry>> load_registry(
    const std::filesystem::path& path, const ProjectIdReader& read_id = store_project_id_reader());

// The SHA-256 digest of a token's bytes.
TokenDigest token_digest(std::string_view token);

// The project a client may use for a call (write: a write tool), or
// RuleViolation "project access denied".
core::Result<std::shared_ptr<ServedProject>> authorize_project(const Registry& registry,
                                                               const Principal& principal,
                                                               std::string_view key, bool write);

// The `kiv_projects_list` answer for a client.
core::Json projects_list_result(const Registry& registry, const Principal& principal);

}  // namespace kiv::mcp::hub
