/*
 * Turns the text of a workspace TOML file into a checked configuration record. `load` reads the
 * bytes and checks their encoding, then `resolve` parses them, maps them onto raw records and
 * applies checks and defaults in a fixed order, returning at the first fault. Endpoints pass
 * through a small URL parser, whose result `check_endpoint` narrows to an http or https origin.
 * The StoreConfig methods later derive the request host from the stored endpoint, bucket and
 * addressing style.
 */
#include "workspace/config/workspace_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/path_rules/path_rules.hpp"

namespace kiv::workspace::config {
namespace {

// The file as written: every value optional, so that the resolution below
// decides defaults and reports the first fault in its own order.
struct RawProject {
  std::optional<std::string> key;
  std::optional<std::string> root;
  std::optional<std::string> host;
  std::optional<std::string> state;
  // Defaulted in the layout below, so a missing list arrives empty and is reported just like a
  // list of blanks.
  std::vector<std::string> track;
};

struct RawStore {
  std::optional<std::string> backend;
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> addressing;
  std::optional<std::string> prefix;
  // Unsigned, so a negative number is refused while the record is read; 0 and large values get
  // through and are clamped in `resolve`.
  std::optional<uint64_t> concurrency;
  bool allow_insecure = false;
  std::optional<std::string> path;
  // This key and the four below are declared only so that `resolve` can refuse them with a message
  // that says where credentials belong. Undeclared, they would be refused as unknown keys instead.
  std::optional<std::string> ak;
  std::optional<std::string> sk;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> session_token;
};

// Both sections are optional because their absence is handled differently: a missing project
// becomes an empty record that fails at its first required value, while a missing store has a
// message of its own.
struct RawConfig {
  std::optional<RawProject> project;
  std::optional<RawStore> store;
};

}  // namespace
}  // namespace kiv::workspace::config

namespace kiv::core::codec {

using kiv::workspace::config::RawConfig;
using kiv::workspace::config::RawProject;
using kiv::workspace::config::RawStore;

KIV_RECORD(RawProject);
KIV_RECORD(RawStore);
KIV_RECORD(RawConfig);

// The name shows up in the reader's messages, for example when `project` is a number instead of a
// table. Fields not marked defaulted() are std::optional, so leaving them out is no error at this
// stage.
KIV_RECORD_LAYOUT(RawProject, .name = "struct RawProject",
                  .fields = {field<&R::key>(), field<&R::root>(), field<&R::host>(), field<&R::state>(),
                             field<&R::track>().defaulted()});
KIV_RECORD_LAYOUT(RawStore, .name = "struct RawStore",
                  .fields = {field<&R::backend>(), field<&R::endpoint>(), field<&R::bucket>(),
                             field<&R::region>(), field<&R::addressing>(), field<&R::prefix>(),
                             field<&R::concurrency>(), field<&R::allow_insecure>().defaulted(),
                             field<&R::path>(), field<&R::ak>(), field<&R::sk>(), field<&R::access_key>(),
                             field<&R::secret_key>(), field<&R::session_token>()});
KIV_RECORD_LAYOUT(RawConfig, .name = "struct RawConfig",
                  .fields = {field<&R::project>(), field<&R::store>()});

}  // namespace kiv::core::codec

namespace kiv::workspace::config {
namespace {

core::Error invalid(std::string text) {
  return core::Error::invalid_input(std::move(text));
}

// The trimmed text, or none when absent or blank.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value || core::text::is_blank(*value)) return std::nullopt;
  return std::string(core::text::trim(*value));
}

// An absolute path stands as given; a relative one is joined to the base without normalising, so
// `shared` against `cfg` gives `cfg/shared` and any `..` stays in place.
std::filesystem::path against(const std::filesystem::path& base, const std::string& path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : base / p;
}

// The single {} takes the config path. The text is formatted through fmt::runtime, so a
// placeholder that does not match the arguments shows up only when the message is built.
constexpr std::string_view kCredentialsMessage =
    "workspace config {} carries credentials, and this file is portable and may be committed; store them per "
    "machine with `kiv workspace credential set --stdin`, or set KIV_WORKSPACE_ACCESS_KEY and "
    "KIV_WORKSPACE_SECRET_KEY";

// ---- the origin parser -------------------------------------------------------
//
// Debian ships no WHATWG URL parser; an endpoint only ever needs to be an
// origin, so this reads scheme, userinfo, host, port, path, query and fragment
// by the standard's rules for the schemes that can reach the checks, and
// refuses what it cannot read exactly (non-ASCII or percent-encoded hosts).

struct ParsedUrl {
  // Lower-cased by parse_url, so later code can compare it exactly.
  std::string scheme;
  bool has_userinfo = false;
  // An IPv6 address keeps its brackets, ready to be put back into an origin.
  std::string host;
  // Set only when the port differs from the scheme's default.
  std::optional<uint32_t> port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Also decides most of is_special, so adding a scheme here changes how its backslashes, host case
// and empty path are read, not just its port.
std::optional<uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// `file` is special but has no default port, so it has to be named separately.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Takes the text between the brackets and puts brackets around the result. The trip through bytes
// gives different spellings of one address the same form: `0:0:0:0:0:0:0:1` becomes `[::1]`, which
// is what is_loopback_host compares with.
core::Result<std::string> parse_ipv6(std::string_view inside) {
  // The standard writes the address in its shortest form; inet_ntop does the same.
  std::string text(inside);
  unsigned char bytes[16];
  // inet_pton needs a terminated string, hence the copy above, and returns 1 only for a valid
  // address.
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return core::fail(invalid("invalid IPv6 address"));
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return core::fail(invalid("invalid IPv6 address"));
  return fmt::format("[{}]", out);
}

core::Result<std::string> parse_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    // A lone `[` is refused here as well, so the subtraction of 2 below cannot wrap around.
    if (!host.ends_with(']')) return core::fail(invalid("invalid IPv6 address"));
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  std::string out;
  for (char ch : host) {
    // Where char is signed, bytes from 0x80 up would be negative and slip past the comparison; the
    // unsigned copy prevents that.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return core::fail(invalid("international domain names are not supported"));
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return core::fail(invalid("invalid domain character"));
    // Host names are folded to lower case only under special schemes, so `EXAMPLE.com` and
    // `example.com` give the same https origin.
    out.push_back(special && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
  }
  if (special && out.empty()) return core::fail(invalid("empty host"));
  return out;
}

core::Result<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl url;
  size_t colon = text.find(':');
  // Ruling out a missing or leading colon first means that text[0] exists and belongs to the
  // scheme.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return core::fail(invalid("relative URL without a base"));
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return core::fail(invalid("relative URL without a base"));
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const bool special = is_special(url.scheme);
  std::string_view rest = text.substr(colon + 1);
  // The URL standard reads a backslash as a slash under special schemes, so the host ends at
  // either one.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1]))
    return core::fail(invalid("expected an authority after the scheme"));
  rest.remove_prefix(2);
  // When no character ends the authority, it takes all of `rest` and `after` is empty.
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view after = rest.substr(end);
  // The last `@` ends the userinfo, so `a@b@h` has host `h`. Only its presence is recorded, even
  // when it is empty as in `@h`; the text itself is dropped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside an IPv6 address do not separate a port: in `[::1]` the last colon lies before
  // the bracket, so nothing is split off, while in `[::1]:9000` it lies after the bracket and the
  // port is 9000.
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  KIV_TRY_ASSIGN(url.host, parse_host(host, special));
  // An empty port, as in `h:`, counts as no port.
  if (!port.empty()) {
    uint64_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return core::fail(invalid("invalid port number"));
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so the value peaks at 655359 and a long run of digits cannot
      // overflow it.
      if (value > 65535) return core::fail(invalid("invalid port number"));
    }
    // An empty optional is unequal to any number, so a scheme without a default keeps its port.
    // Under https, 443 is dropped and 9000 kept.
    if (default_port(url.scheme) != value) url.port = static_cast<uint32_t>(value);
  }
  size_t query = after.find('?');
  size_t fragment = after.find('#');
  url.has_fragment = fragment != std::string_view::npos;
  // A `?` after the `#` is part of the fragment, so `#a?b` has a fragment but no query.
  url.has_query = query != std::string_view::npos && (!url.has_fragment || query < fragment);
  // npos is the largest size_t, so min picks the earlier delimiter that exists, or takes the whole
  // of `after` when there is none.
  url.path = std::string(after.substr(0, std::min(query, fragment)));
  if (special && url.path.empty()) url.path = "/";
  return url;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

core::Result<std::string> check_endpoint(std::string_view endpoint, bool allow_insecure) {
  // Text without `://` is taken as a host with an optional port, and https is assumed. Without the
  // added scheme, `minio.test:9000` would be read as a URL whose scheme is `minio.test`.
  std::string text = endpoint.find("://") == std::string_view::npos ? fmt::format("https://{}", endpoint)
                                                                    : std::string(endpoint);
  auto parsed = parse_url(text);
  if (!parsed)
    return core::fail(
        invalid(fmt::format("workspace store.endpoint is not a valid URL: {}", parsed.error().text)));
  const ParsedUrl& url = *parsed;
  // Comes before the general scheme check so that plain http gets the message that names
  // allow_insecure. With that flag set, http is accepted for any host.
  if (url.scheme == "http" && !is_loopback_host(url.host) && !allow_insecure)
    return core::fail(invalid(
        "workspace store.endpoint must use https; set store.allow_insecure = true only for a deliberate "
        "cleartext lab endpoint (loopback http is allowed)"));
  if (url.scheme != "http" && url.scheme != "https")
    return core::fail(invalid(fmt::format(
        "workspace store.endpoint scheme must be https (or http for loopback/lab), not {}", url.scheme)));
  if (url.has_userinfo)
    return core::fail(
        invalid("workspace store.endpoint must not carry userinfo; credentials belong in `kiv workspace "
                "credential set`"));
  if (url.has_query || url.has_fragment)
    return core::fail(invalid("workspace store.endpoint must be an origin only (no query or fragment)"));
  if (!url.path.empty() && url.path != "/")
    return core::fail(invalid(
        "workspace store.endpoint must be an origin only (no path); put a shared prefix in store.prefix"));
  if (url.host.empty()) return core::fail(invalid("workspace store.endpoint is missing a host"));
  std::string origin = fmt::format("{}://{}", url.scheme, url.host);
  if (url.port) origin += fmt::format(":{}", *url.port);
  return origin;
}

// Surrounding blanks are ignored but case is not, so `Virtual` is refused. A blank text is refused
// too, with nothing after `not` in the message.
core::Result<AddressingStyle> parse_addressing(std::string_view text) {
  std::string_view value = core::text::trim(text);
  if (value == "auto") return AddressingStyle::Auto;
  if (value == "path") return AddressingStyle::Path;
  if (value == "virtual") return AddressingStyle::Virtual;
  return core::fail(invalid(fmt::format("addressing must be auto, path or virtual, not {}", value)));
}

std::string StoreConfig::endpoint_authority() const {
  std::string_view text = endpoint;
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool StoreConfig::uses_virtual_hosted() const {
  switch (addressing) {
    case AddressingStyle::Path:
      return false;
    case AddressingStyle::Virtual:
      return true;
    case AddressingStyle::Auto:
      break;
  }
  // With Auto the endpoint decides. For bucket `b`, `b.s3.test` already names the bucket in its
  // host, while `s3.test:9000` does not and gets the path form.
  return endpoint_authority().starts_with(bucket + ".");
}

std::string StoreConfig::request_host() const {
  std::string authority = endpoint_authority();
  // An authority that already starts with the bucket is left alone; otherwise Virtual would turn
  // `b.s3.test` into `b.b.s3.test`.
  if (!uses_virtual_hosted() || authority.starts_with(bucket + ".")) return authority;
  return fmt::format("{}.{}", bucket, authority);
}

// The order of the checks decides which message a file with several faults gets, and the tests pin
// it, so moving a check changes behaviour. Faults from check_endpoint and parse_addressing are
// passed on without the config path in front.
core::Result<WorkspaceConfig> resolve(std::string_view text, const std::filesystem::path& config_path,
                                      const std::filesystem::path& project_root) {
  const std::string shown = config_path.string();
  auto document = core::toml::parse_document(text);
  if (!document)
    return core::fail(invalid(fmt::format("workspace config {}: {}", shown, document.error().text)));
  auto raw = core::codec::read<RawConfig>(*document);
  if (!raw) return core::fail(invalid(fmt::format("workspace config {}: {}", shown, raw.error().text)));
  // An absent [project] counts as an empty one and ends up reported as a missing project.key,
  // after the store and credential checks.
  RawProject project = raw->project.value_or(RawProject{});
  if (!raw->store)
    return core::fail(invalid(fmt::format("workspace config {} is missing the [store] section", shown)));
  const RawStore& store = *raw->store;
  // Tests presence, not content, so even an empty value is refused. It runs before the project
  // checks so that this message wins over a missing key.
  if (store.ak || store.sk || store.access_key || store.secret_key || store.session_token)
    return core::fail(invalid(fmt::format(fmt::runtime(kCredentialsMessage), shown)));

  WorkspaceConfig config;
  config.config_path = config_path;
  auto key = present(project.key);
  if (!key) return core::fail(invalid(fmt::format("workspace config {} is missing project.key", shown)));
  config.project_key = *key;
  auto host = present(project.host);
  if (!host) return core::fail(invalid(fmt::format("workspace config {} is missing project.host", shown)));
  // Judges the trimmed name, so ` .kiv ` is refused and reported as `.kiv`.
  if (!path_rules::is_workspace_name(*host))
    return core::fail(
        invalid(fmt::format("workspace config {} has an invalid project.host {}", shown, *host)));
  config.host = *host;
  // Blank entries are skipped and the others trimmed; order and duplicates are kept.
  for (const std::string& entry : project.track)
    if (!core::text::is_blank(entry)) config.track.emplace_back(core::text::trim(entry));
  if (config.track.empty())
    return core::fail(invalid(fmt::format("workspace config {} is missing project.track", shown)));

  // A bare file name has no parent path, so `.` stands in and relative paths start from the
  // working directory.
  const std::filesystem::path base =
      config_path.has_parent_path() ? config_path.parent_path() : std::filesystem::path(".");
  std::optional<std::string> endpoint;
  // Checked whenever it is given, before the backend is known, so a bad endpoint is a fault even
  // for a local store.
  if (auto given = present(store.endpoint)) {
    KIV_TRY_ASSIGN(endpoint, check_endpoint(*given, store.allow_insecure));
  }
  if (auto path = present(store.path)) config.store.path = against(base, *path);

  std::string backend;
  // A written backend wins. Otherwise an endpoint means s3, even with a path beside it, and a path
  // alone means local.
  if (auto given = present(store.backend)) {
    backend = *given;
  } else if (endpoint) {
    backend = "s3";
  } else if (config.store.path) {
    backend = "local";
  } else {
    return core::fail(
        invalid(fmt::format("workspace config {} needs [store] endpoint, or path for a local store", shown)));
  }
  // An inferred backend already has what it needs; these checks catch a written one, such as `s3`
  // with only a path.
  if (backend == "s3") {
    if (!endpoint)
      return core::fail(invalid(fmt::format("workspace config {}: an s3 store needs store.endpoint", shown)));
  } else if (backend == "local") {
    if (!config.store.path)
      return core::fail(invalid(fmt::format("workspace config {}: a local store needs store.path", shown)));
  } else {
    return core::fail(invalid(
        fmt::format("workspace config {}: store.backend must be s3 or local, not {}", shown, backend)));
  }
  config.store.backend = backend;
  if (auto bucket = present(store.bucket)) {
    config.store.bucket = *bucket;
  } else if (backend == "s3") {
    return core::fail(invalid(fmt::format("workspace config {} is missing store.bucket", shown)));
  }
  config.store.region = present(store.region).value_or("auto");
  // Only presence is tested, so a blank addressing reaches the parser and is refused, whereas a
  // blank region falls back to `auto`.
  if (store.addressing) {
    KIV_TRY_ASSIGN(config.store.addressing, parse_addressing(*store.addressing));
  }
  // Out-of-range values are clamped, not refused: 0 becomes 1 and 33 becomes 32. The upper bound
  // equals kMaxWorkers in the worker pool.
  config.store.concurrency = std::clamp<uint64_t>(store.concurrency.value_or(8), 1, 32);
  auto root = present(project.root);
  // A given root is relative to the config file's folder, while the default is project_root
  // itself. It must be set before the state path, whose default lies under it.
  config.root = root ? against(base, *root) : project_root;
  auto state = present(project.state);
  config.state_path = state ? against(base, *state) : config.root / ".kiv" / "workspace.json";
  // Built from project_root, not config.root, so moving the root or the state file leaves the
  // credentials where they were.
  config.credentials_path = project_root / ".kiv" / "workspace-credentials.json";
  // Only a local store can get the placeholder, as s3 without an endpoint was refused above.
  config.store.endpoint = endpoint.value_or(std::string(kPlaceholderEndpoint));
  const std::string prefix_text = store.prefix.value_or("");
  // The view points into prefix_text, which therefore has to be a named string that outlives the
  // trimming. `/team/x/` becomes `team/x`; blanks are left in.
  std::string_view prefix = prefix_text;
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  config.store.prefix = std::string(prefix);
  config.store.allow_insecure = store.allow_insecure;
  return config;
}

core::Result<WorkspaceConfig> load(const std::filesystem::path& config_path,
                                   const std::filesystem::path& project_root) {
  auto unreadable = [&](std::string reason) {
    return core::fail(core::Error::source_unavailable(
        fmt::format("workspace config {}: {}", config_path.string(), reason)));
  };
  // Read as every file a user names is: a FIFO cannot hold the command, nor a device fill its memory.
  auto bytes = platform::read_regular_file(config_path, kMaxConfigBytes);
  if (!bytes) {
    const platform::FileReadRefusal& refusal = bytes.error();
    using Reason = platform::FileReadRefusal::Reason;
    // A first run meets this before anything else: say what the file must hold.
    if (refusal.reason == Reason::Unopened && refusal.error == ENOENT)
      return unreadable(fmt::format("{}; {}", platform::system_error_text(ENOENT), kMinimalConfigHint));
    if (refusal.reason == Reason::NotRegular) return unreadable("not a regular file");
    if (refusal.reason == Reason::TooLarge)
      return unreadable(fmt::format("{} bytes exceed the {} bytes a configuration may hold", refusal.size,
                                    kMaxConfigBytes));
    // The remaining refusals, such as a file that exists but cannot be opened, are described by
    // their system error.
    return unreadable(platform::system_error_text(refusal.error));
  }
  // Checked before parsing so that bad bytes count as an unreadable source and not as InvalidInput
  // from the parser.
  if (!core::text::is_valid_utf8(*bytes)) return unreadable("stream did not contain valid UTF-8");
  return resolve(*bytes, config_path, project_root);
}

}  // namespace kiv::workspace::config
