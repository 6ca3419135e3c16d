/*
 * Turns the text of a TOML registry into a checked Registry and answers each client's project
 * questions from it. load_registry runs the start-up path: bounded read, parse into the plain
 * Config records, then checks that fill the Registry step by step. Projects must be filled in
 * before clients, because a client's grants are looked up among them, and clients go in one at a
 * time, because each token is compared with the earlier ones. Afterwards authorize_project and
 * projects_list_result only read the Registry, together with the Principal of the request.
 */
#include "kiv-mcp/hub/registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "core/ulid.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"

namespace kiv::mcp::hub {
namespace {

namespace fs = std::filesystem;

core::Error invalid_registry_input(std::string_view text) {
  return core::Error::invalid_input(std::string(text));
}
core::Error invalid_configuration() {
  return invalid_registry_input("invalid MCP registry configuration");
}

// ---- The file's records ----------------------------------------------------

struct ProjectConfig {
  // As parsed, `project_id` may be in any accepted spelling; parse_config rewrites it to the
  // canonical one before any check compares it.
  std::string key, root, project_id;
  bool operator==(const ProjectConfig&) const = default;
};
struct WorkstreamConfig {
  std::string project, workstream_id;
  uint64_t authority_version = 0;
  bool operator==(const WorkstreamConfig&) const = default;
};
struct ClientConfig {
  // `token_env` names an environment variable. The token itself is not part of the file, and
  // read_token_digest fetches it.
  std::string id, token_env;
  std::vector<std::string> read, write;
  std::vector<WorkstreamConfig> workstreams;
  bool operator==(const ClientConfig&) const = default;
};
struct Config {
  uint32_t version = 0;
  std::vector<ProjectConfig> projects;
  std::vector<ClientConfig> clients;
  std::vector<std::string> allowed_hosts, allowed_origins;
};

}  // namespace
}  // namespace kiv::mcp::hub

// Each record refuses keys it does not list; a record may also be written as
// an inline array of its values in field order.
namespace kiv::core::codec {

using kiv::mcp::hub::ClientConfig;
using kiv::mcp::hub::Config;
using kiv::mcp::hub::ProjectConfig;
using kiv::mcp::hub::WorkstreamConfig;

KIV_RECORD(ProjectConfig);
KIV_RECORD(WorkstreamConfig);
KIV_RECORD(ClientConfig);
KIV_RECORD(Config);

// `project_id` has to stay third: project_id_lines takes the value at index 2 when a project is
// written as an inline array. Reordering the fields would also change the meaning of such arrays
// in existing files.
KIV_RECORD_LAYOUT(ProjectConfig,
                  .fields = {field<&R::key>(), field<&R::root>(), field<&R::project_id, AsUlid>()});

KIV_RECORD_LAYOUT(WorkstreamConfig, .fields = {field<&R::project>(), field<&R::workstream_id, AsUlid>(),
                                               field<&R::authority_version>()});

// A client that leaves out both `read` and `write` still parses, with empty lists; check_client is
// what refuses it.
KIV_RECORD_LAYOUT(ClientConfig,
                  .fields = {field<&R::id>(), field<&R::token_env>(), field<&R::read>().defaulted(),
                             field<&R::write>().defaulted(), field<&R::workstreams>().defaulted()});

KIV_RECORD_LAYOUT(Config, .fields = {field<&R::version>(), field<&R::projects>(), field<&R::clients>(),
                                     field<&R::allowed_hosts>().defaulted(),
                                     field<&R::allowed_origins>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::mcp::hub {
namespace {

// ---- The file ------------------------------------------------------------

// At most kMaxRegistryBytes and a regular file, read as every file a user names is
// (platform/regular_file.hpp): a FIFO named as the registry must not hold the
// start-up, nor a device fill its memory.
core::Result<std::string> read_bounded(const fs::path& path) {
  using Reason = platform::FileReadRefusal::Reason;
  auto read = platform::read_regular_file(path, kMaxRegistryBytes);
  if (!read) {
    switch (read.error().reason) {
      case Reason::NotRegular:
        return core::fail(
            core::Error::io(fmt::format("{}: the registry is not a regular file", path.string())));
      // The size in this message is written by hand, 1 MiB for the 1048576 of kMaxRegistryBytes,
      // so the two have to change together.
      case Reason::TooLarge:
        return core::fail(invalid_registry_input("MCP registry exceeds 1 MiB"));
      // Both of these reasons carry a system error, which is reported with the path; the two cases
      // above have a text of their own.
      case Reason::Unopened:
      case Reason::Unread:
        return core::fail(platform::io_error(path.string(), read.error().error));
    }
  }
  std::string text = std::move(*read);
  // Checked ahead of the TOML parse, so bad encoding comes out as an Io error and not as the
  // general configuration message.
  if (!core::text::is_valid_utf8(text))
    return core::fail(core::Error::io("stream did not contain valid UTF-8"));
  return text;
}

// Any fault of syntax, key, type or ULID is the one message: the reader's
// own text may quote the file and reaches nobody.
core::Result<Config> parse_config(const std::string& text) {
  auto document = core::toml::parse_document(text);
  if (!document) return core::fail(invalid_configuration());
  auto config = core::codec::read<Config>(*document);
  if (!config) return core::fail(invalid_configuration());
  // Duplicates are found by comparing text, so one ULID written once in lower and once in upper
  // case must become the same string first. Workstream ids get the same treatment below.
  for (ProjectConfig& p : config->projects) p.project_id = core::ulid::canonical(p.project_id);
  for (ClientConfig& c : config->clients)
    for (WorkstreamConfig& w : c.workstreams) w.workstream_id = core::ulid::canonical(w.workstream_id);
  return std::move(*config);
}

// ---- Clients -------------------------------------------------------------

bool visible_ascii(std::string_view text) {
  // 0x21..0x7E leaves out space, control bytes, DEL and everything from 0x80 up. A token that ends
  // in a newline is therefore refused.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// The digest of the token held in `variable`; the copy of the token is wiped.
core::Result<TokenDigest> read_token_digest(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (!value)
    return core::fail(invalid_registry_input("a configured client token environment variable is missing"));
  std::string token(value);
  // Starts as the length and alphabet refusal, which stands unless a branch below replaces it.
  // Past the copy of the token no branch returns directly, so every outcome passes through the
  // wipe at the end.
  core::Result<TokenDigest> digest =
      core::fail(invalid_registry_input("client tokens must contain 32..4096 visible ASCII bytes"));
  // A value that is set but is not UTF-8 gets the same message as a variable that is not set.
  if (!core::text::is_valid_utf8(token)) {
    digest = core::fail(invalid_registry_input("a configured client token environment variable is missing"));
  } else if (token.size() >= 32 && token.size() <= 4096 && visible_ascii(token)) {
    digest = token_digest(token);
  }
  // A plain memset on memory that is not read again may be dropped by the optimizer;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(token.data(), token.size());
  return digest;
}

// The line of each project's `project_id` in the file (a table's key, or the third value of an inline
// array), so that a refusal can name the line to change; 0 where it cannot be told.
std::vector<size_t> project_id_lines(const std::string& text, size_t projects) {
  // The text is parsed a second time because Config keeps no source positions. The vector has one
  // entry per project whatever happens, so check_projects can index it without a check.
  std::vector<size_t> lines(projects, 0);
  try {
    const ::toml::table document = ::toml::parse(text);
    const ::toml::array* listed = document["projects"].as_array();
    // Entry i here is project i of the Config, as both follow file order. `listed` is null when
    // `projects` is not an array, and then no line is filled in.
    for (size_t i = 0; listed && i < std::min(projects, listed->size()); ++i) {
      const ::toml::node& project = *listed->get(i);
      const ::toml::node* id = nullptr;
      if (const auto* table = project.as_table()) id = table->get("project_id");
      if (const auto* values = project.as_array(); values && values->size() > 2) id = values->get(2);
      if (id) lines[i] = id->source().begin.line;
    }
  } catch (const ::toml::parse_error&) {
    // Already read once: the lines stay unknown.
  }
  return lines;
}

// Fills `registry.projects` and `registry.unverified`. A failure stops the load at the first
// project that has one, whereas a project that was merely not verified is recorded and the loop
// goes on.
core::Status check_projects(const std::string& text, const Config& config, Registry& registry,
                            const ProjectIdReader& read_id) {
  std::set<std::string> roots, identities, keys;
  const std::vector<size_t> lines = project_id_lines(text, config.projects.size());
  for (size_t i = 0; i < config.projects.size(); ++i) {
    const ProjectConfig& p = config.projects[i];
    if (!is_project_key(p.key) || p.root.empty() || p.root.front() != '/')
      return core::fail(invalid_registry_input("project keys must be identifiers and roots absolute"));
    KIV_TRY_ASSIGN(RegisteredProject served,
                   serve_registered_project(p.root, p.project_id, lines[i], read_id));
    // The root compared is the one the served project holds, not the text in the file. This has to
    // come before `served.project` is moved into the registry below.
    if (!roots.insert(served.project->root.string()).second || !identities.insert(p.project_id).second ||
        !keys.insert(p.key).second)
      return core::fail(invalid_registry_input("duplicate project key, root or identity"));
    if (!served.verified) registry.unverified.emplace_back(p.key, std::move(served.verified).error());
    registry.projects.emplace(p.key, std::move(served.project));
  }
  return {};
}

// `registry` must already hold all projects and the clients earlier in the file. The caller
// appends the result itself, so a client is never compared with its own token.
core::Result<RegisteredClient> check_client(const Config& config, const ClientConfig& c,
                                            const Registry& registry) {
  RegisteredClient client;
  client.id = c.id;
  KIV_TRY_ASSIGN(client.token_digest, read_token_digest(c.token_env));
  for (const RegisteredClient& earlier : registry.clients) {
    // Compares in a time that does not depend on where the digests differ. Both sides are 32-byte
    // digests, so tokens of different lengths need no special case.
    if (CRYPTO_memcmp(earlier.token_digest.data(), client.token_digest.data(), client.token_digest.size()) ==
        0)
      return core::fail(invalid_registry_input("client tokens must be distinct"));
  }
  // Write keys are copied into `read` as well: write = [a] and read = [b] give read = {a, b}. The
  // check against the registered projects can then walk `read` alone, and authorize_project can
  // ask for read access on every call.
  client.write.insert(c.write.begin(), c.write.end());
  client.read.insert(c.read.begin(), c.read.end());
  client.read.insert(client.write.begin(), client.write.end());
  if (client.read.empty())
    return core::fail(invalid_registry_input("client grants must name registered project keys"));
  for (const std::string& key : client.read)
    if (!registry.projects.contains(key))
      return core::fail(invalid_registry_input("client grants must name registered project keys"));
  if (config.version == 1 && !c.workstreams.empty())
    return core::fail(invalid_registry_input("workstream grants require registry version 2"));
  for (const WorkstreamConfig& w : c.workstreams) {
    if (!client.read.contains(w.project))
      return core::fail(invalid_registry_input("workstream grants require access to the registered project"));
    // The lookup cannot miss: the project is in `client.read`, and every key there was found in
    // `registry.projects` above.
    const std::string& identity = *registry.projects.at(w.project)->identity;
    // Entries for the same project share one grant, created by the first of them. Two workstreams
    // of one project give one ReadGrant with two scopes, which is why validation waits until the
    // loop has ended.
    core::workstream::ReadGrant& grant = client.workstreams[identity];
    grant.project_id = identity;
    grant.principal = client.id;
    grant.scopes.push_back(core::workstream::ScopeGrant{
        .workstream_id = w.workstream_id, .authority_version = w.authority_version, .read = true});
  }
  for (const auto& [identity, grant] : client.workstreams)
    KIV_TRY(core::workstream::validate_read_permission(grant));
  return client;
}

}  // namespace

bool is_project_key(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    // Spelled-out ranges give the same answer under every locale, which isalnum does not promise.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TokenDigest token_digest(std::string_view token) {
  TokenDigest digest{};
  // SHA256 writes exactly 32 bytes, the size of TokenDigest.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

core::Result<std::shared_ptr<const Registry>> load_registry(const fs::path& path,
                                                            const ProjectIdReader& read_id) {
  KIV_TRY_ASSIGN(const std::string text, read_bounded(path));
  KIV_TRY_ASSIGN(const Config config, parse_config(text));
  // The counts are checked before any project is served or token read: 1000 entries pass, 0 or
  // 1001 end the load here.
  if ((config.version != 1 && config.version != 2) || config.projects.empty() ||
      config.projects.size() > 1000 || config.clients.empty() || config.clients.size() > 1000)
    return core::fail(
        invalid_registry_input("registry version must be 1 or 2 with 1..1000 projects and clients"));

  auto registry = std::make_shared<Registry>();
  KIV_TRY(check_projects(text, config, *registry, read_id));
  std::set<std::string> ids;
  for (const ClientConfig& c : config.clients) {
    // `token_env` is held to the same alphabet as a key before check_client looks it up in the
    // environment.
    if (!is_project_key(c.id) || !ids.insert(c.id).second || !is_project_key(c.token_env))
      return core::fail(invalid_registry_input("invalid or duplicate client identity"));
    KIV_TRY_ASSIGN(RegisteredClient client, check_client(config, c, *registry));
    registry->clients.push_back(std::move(client));
  }
  registry->allowed_hosts = config.allowed_hosts;
  registry->allowed_origins = config.allowed_origins;
  registry->call_limiter = std::make_shared<CallLimiter>();
  // From here on the registry's own lists and maps are const. The CallLimiter and the
  // ServedProjects are reached through shared pointers to non-const objects, so they can still
  // change.
  return std::shared_ptr<const Registry>(std::move(registry));
}

// An unregistered key and a key without a grant give the same error, so a client cannot tell them
// apart. A write needs the key in both sets; with read = {a, b} and write = {a}, a write to b is
// denied.
core::Result<std::shared_ptr<ServedProject>> authorize_project(const Registry& registry,
                                                               const Principal& principal,
                                                               std::string_view key, bool write) {
  const std::string k(key);
  auto project = registry.projects.find(k);
  if (!principal.read.contains(k) || (write && !principal.write.contains(k)) ||
      project == registry.projects.end())
    return core::fail(core::Error::rule_violation("project access denied"));
  return project->second;
}

core::Json projects_list_result(const Registry& registry, const Principal& principal) {
  core::Json projects = core::Json::array();
  // Walks the client's own grants, so other registered projects do not appear, and the set keeps
  // the answer in key order. A project without a known identity is still listed, with a default
  // Json value as its `project_id`.
  for (const std::string& key : principal.read) {
    auto project = registry.projects.find(key);
    core::Json id = project != registry.projects.end() && project->second->identity
                        ? core::Json(*project->second->identity)
                        : core::Json();
    projects.push_back(core::Json{
        {"access", principal.write.contains(key) ? "write" : "read"}, {"key", key}, {"project_id", id}});
  }
  return core::Json{{"client", principal.id},
                    {"ok", true},
                    {"projects", std::move(projects)},
                    {"read_only", true},
                    {"selection", "pass project on every project-scoped call; no shared current project"}};
}

}  // namespace kiv::mcp::hub
