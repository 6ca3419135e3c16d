#include "kiv-mcp/hub/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <toml++/toml.h>

#include "core/text.hpp"
#include "core/ulid.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kiv::mcp::hub {
namespace {

namespace fs = std::filesystem;

core::Error invalid(std::string_view text) { return core::Error::invalid_input(std::string(text)); }
core::Error invalid_configuration() { return invalid("invalid MCP registry configuration"); }

// ---- Reading records from TOML -------------------------------------------
// A record is a table with exactly its listed keys, or an inline array of its
// values in field order whose missing tail has defaults.

struct Field {
  std::string_view name;
  bool required;
};

using Slots = std::vector<const toml::node*>;

std::optional<Slots> record_fields(const toml::node& node, std::span<const Field> fields) {
  Slots slots(fields.size(), nullptr);
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      size_t i = 0;
      while (i < fields.size() && fields[i].name != key.str()) ++i;
      if (i == fields.size()) return std::nullopt;
      slots[i] = &value;
    }
  } else if (const toml::array* values = node.as_array()) {
    if (values->size() > fields.size()) return std::nullopt;
    for (size_t i = 0; i < values->size(); ++i) slots[i] = values->get(i);
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !slots[i]) return std::nullopt;
  return slots;
}

std::optional<std::string> string_of(const toml::node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::optional<std::string> ulid_of(const toml::node* node) {
  auto text = string_of(node);
  if (!text || !core::ulid::is_valid(*text)) return std::nullopt;
  return core::ulid::canonical(*text);
}

std::optional<uint64_t> unsigned_of(const toml::node* node, uint64_t max) {
  if (!node || !node->is_integer()) return std::nullopt;
  const int64_t value = node->as_integer()->get();
  if (value < 0 || static_cast<uint64_t>(value) > max) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// An absent node is the empty list.
std::optional<std::vector<std::string>> strings_of(const toml::node* node) {
  std::vector<std::string> out;
  if (!node) return out;
  const toml::array* values = node->as_array();
  if (!values) return std::nullopt;
  for (const auto& value : *values) {
    auto text = string_of(&value);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

struct ProjectConfig {
  std::string key, root, project_id;
};
struct WorkstreamConfig {
  std::string project, workstream_id;
  uint64_t authority_version = 0;
};
struct ClientConfig {
  std::string id, token_env;
  std::vector<std::string> read, write;
  std::vector<WorkstreamConfig> workstreams;
};
struct Config {
  uint64_t version = 0;
  std::vector<ProjectConfig> projects;
  std::vector<ClientConfig> clients;
  std::vector<std::string> allowed_hosts, allowed_origins;
};

constexpr Field kConfigFields[] = {{"version", true}, {"projects", true}, {"clients", true},
                                   {"allowed_hosts", false}, {"allowed_origins", false}};
constexpr Field kProjectFields[] = {{"key", true}, {"root", true}, {"project_id", true}};
constexpr Field kClientFields[] = {
    {"id", true}, {"token_env", true}, {"read", false}, {"write", false}, {"workstreams", false}};
constexpr Field kWorkstreamFields[] = {{"project", true}, {"workstream_id", true}, {"authority_version", true}};

template <class T, class Read>
std::optional<std::vector<T>> records_of(const toml::node* node, Read read) {
  std::vector<T> out;
  if (!node) return out;
  const toml::array* values = node->as_array();
  if (!values) return std::nullopt;
  for (const auto& value : *values) {
    auto record = read(value);
    if (!record) return std::nullopt;
    out.push_back(std::move(*record));
  }
  return out;
}

std::optional<ProjectConfig> read_project(const toml::node& node) {
  auto f = record_fields(node, kProjectFields);
  if (!f) return std::nullopt;
  auto key = string_of((*f)[0]);
  auto root = string_of((*f)[1]);
  auto id = ulid_of((*f)[2]);
  if (!key || !root || !id) return std::nullopt;
  return ProjectConfig{std::move(*key), std::move(*root), std::move(*id)};
}

std::optional<WorkstreamConfig> read_workstream(const toml::node& node) {
  auto f = record_fields(node, kWorkstreamFields);
  if (!f) return std::nullopt;
  auto project = string_of((*f)[0]);
  auto id = ulid_of((*f)[1]);
  auto version = unsigned_of((*f)[2], UINT64_MAX);
  if (!project || !id || !version) return std::nullopt;
  return WorkstreamConfig{std::move(*project), std::move(*id), *version};
}

std::optional<ClientConfig> read_client(const toml::node& node) {
  auto f = record_fields(node, kClientFields);
  if (!f) return std::nullopt;
  auto id = string_of((*f)[0]);
  auto token_env = string_of((*f)[1]);
  auto read = strings_of((*f)[2]);
  auto write = strings_of((*f)[3]);
  auto workstreams = records_of<WorkstreamConfig>((*f)[4], read_workstream);
  if (!id || !token_env || !read || !write || !workstreams) return std::nullopt;
  return ClientConfig{std::move(*id), std::move(*token_env), std::move(*read), std::move(*write),
                      std::move(*workstreams)};
}

std::optional<Config> read_config(const toml::table& document) {
  auto f = record_fields(document, kConfigFields);
  if (!f) return std::nullopt;
  auto version = unsigned_of((*f)[0], UINT32_MAX);
  auto projects = records_of<ProjectConfig>((*f)[1], read_project);
  auto clients = records_of<ClientConfig>((*f)[2], read_client);
  auto hosts = strings_of((*f)[3]);
  auto origins = strings_of((*f)[4]);
  if (!version || !projects || !clients || !hosts || !origins) return std::nullopt;
  return Config{*version, std::move(*projects), std::move(*clients), std::move(*hosts), std::move(*origins)};
}

// ---- The file ------------------------------------------------------------

// At most kMaxRegistryBytes, checked on the metadata and again while reading,
// so a file that grows in between is refused too.
core::Result<std::string> read_bounded(const fs::path& path) {
  KIV_TRY_ASSIGN(auto fd, platform::open_file(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(platform::io_error(path.string(), errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxRegistryBytes) return core::fail(invalid("MCP registry exceeds 1 MiB"));
  std::string text;
  text.resize(kMaxRegistryBytes + 1);
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(platform::io_error(path.string(), errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxRegistryBytes) return core::fail(invalid("MCP registry exceeds 1 MiB"));
  text.resize(filled);
  if (!core::text::is_valid_utf8(text)) return core::fail(core::Error::io("stream did not contain valid UTF-8"));
  return text;
}

core::Result<Config> parse_config(const std::string& text) {
  try {
    toml::table document = toml::parse(text);
    auto config = read_config(document);
    if (!config) return core::fail(invalid_configuration());
    return std::move(*config);
  } catch (const toml::parse_error&) {
    // The parser's text may quote the file; it reaches nobody.
    return core::fail(invalid_configuration());
  }
}

// ---- Clients -------------------------------------------------------------

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// The digest of the token held in `variable`; the copy of the token is wiped.
core::Result<TokenDigest> read_token_digest(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (!value) return core::fail(invalid("a configured client token environment variable is missing"));
  std::string token(value);
  core::Result<TokenDigest> digest = core::fail(invalid("client tokens must contain 32..4096 visible ASCII bytes"));
  if (!core::text::is_valid_utf8(token)) {
    digest = core::fail(invalid("a configured client token environment variable is missing"));
  } else if (token.size() >= 32 && token.size() <= 4096 && visible_ascii(token)) {
    digest = token_digest(token);
  }
  OPENSSL_cleanse(token.data(), token.size());
  return digest;
}

core::Status check_projects(const Config& config, Registry& registry, const ProjectIdReader& read_id) {
  std::set<std::string> roots, identities, keys;
  for (const ProjectConfig& p : config.projects) {
    if (!is_project_key(p.key) || p.root.empty() || p.root.front() != '/')
      return core::fail(invalid("project keys must be identifiers and roots absolute"));
    KIV_TRY_ASSIGN(auto served, check_project_root(p.root, p.project_id, read_id));
    if (!roots.insert(served->root.string()).second || !identities.insert(p.project_id).second ||
        !keys.insert(p.key).second)
      return core::fail(invalid("duplicate project key, root or identity"));
    registry.projects.emplace(p.key, std::move(served));
  }
  return {};
}

core::Result<RegisteredClient> check_client(const Config& config, const ClientConfig& c, const Registry& registry) {
  RegisteredClient client;
  client.id = c.id;
  KIV_TRY_ASSIGN(client.token_digest, read_token_digest(c.token_env));
  for (const RegisteredClient& earlier : registry.clients) {
    if (CRYPTO_memcmp(earlier.token_digest.data(), client.token_digest.data(), client.token_digest.size()) == 0)
      return core::fail(invalid("client tokens must be distinct"));
  }
  client.write.insert(c.write.begin(), c.write.end());
  client.read.insert(c.read.begin(), c.read.end());
  client.read.insert(client.write.begin(), client.write.end());
  if (client.read.empty()) return core::fail(invalid("client grants must name registered project keys"));
  for (const std::string& key : client.read)
    if (!registry.projects.contains(key)) return core::fail(invalid("client grants must name registered project keys"));
  if (config.version == 1 && !c.workstreams.empty())
    return core::fail(invalid("workstream grants require registry version 2"));
  for (const WorkstreamConfig& w : c.workstreams) {
    if (!client.read.contains(w.project))
      return core::fail(invalid("workstream grants require access to the registered project"));
    const std::string& identity = *registry.projects.at(w.project)->identity;
    core::ReadGrant& grant = client.workstreams[identity];
    grant.project_id = identity;
    grant.principal = client.id;
    grant.scopes.push_back(core::ScopeGrant{.workstream_id = w.workstream_id,
                                            .authority_version = w.authority_version,
                                            .read = true});
  }
  for (const auto& [identity, grant] : client.workstreams) KIV_TRY(core::query::validate_read_permission(grant));
  return client;
}

}  // namespace

bool is_project_key(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TokenDigest token_digest(std::string_view token) {
  TokenDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

core::Result<std::shared_ptr<const Registry>> load_registry(const fs::path& path, const ProjectIdReader& read_id) {
  KIV_TRY_ASSIGN(const std::string text, read_bounded(path));
  KIV_TRY_ASSIGN(const Config config, parse_config(text));
  if ((config.version != 1 && config.version != 2) || config.projects.empty() || config.projects.size() > 1000 ||
      config.clients.empty() || config.clients.size() > 1000)
    return core::fail(invalid("registry version must be 1 or 2 with 1..1000 projects and clients"));

  auto registry = std::make_shared<Registry>();
  KIV_TRY(check_projects(config, *registry, read_id));
  std::set<std::string> ids;
  for (const ClientConfig& c : config.clients) {
    if (!is_project_key(c.id) || !ids.insert(c.id).second || !is_project_key(c.token_env))
      return core::fail(invalid("invalid or duplicate client identity"));
    KIV_TRY_ASSIGN(RegisteredClient client, check_client(config, c, *registry));
    registry->clients.push_back(std::move(client));
  }
  registry->allowed_hosts = config.allowed_hosts;
  registry->allowed_origins = config.allowed_origins;
  registry->call_limiter = std::make_shared<CallLimiter>(kMaxConcurrentToolCalls);
  return std::shared_ptr<const Registry>(std::move(registry));
}

core::Result<std::shared_ptr<ServedProject>> authorize_project(const Registry& registry, const Principal& principal,
                                                               std::string_view key, bool write) {
  const std::string k(key);
  auto project = registry.projects.find(k);
  if (!principal.read.contains(k) || (write && !principal.write.contains(k)) || project == registry.projects.end())
    return core::fail(core::Error::rule_violation("project access denied"));
  return project->second;
}

core::Json projects_list_result(const Registry& registry, const Principal& principal) {
  core::Json projects = core::Json::array();
  for (const std::string& key : principal.read) {
    auto project = registry.projects.find(key);
    core::Json id = project != registry.projects.end() && project->second->identity
                        ? core::Json(*project->second->identity)
                        : core::Json();
    projects.push_back(
        core::Json{{"access", principal.write.contains(key) ? "write" : "read"}, {"key", key}, {"project_id", id}});
  }
  return core::Json{{"client", principal.id},
                    {"ok", true},
                    {"projects", std::move(projects)},
                    {"read_only", true},
                    {"selection", "pass project on every project-scoped call; no shared current project"}};
}

}  // namespace kiv::mcp::hub
