/*
 * Pins the defaults, path resolution, order of faults and message texts of the configuration,
 * mostly by resolving text in memory. One helper supplies a fixed config path and project root,
 * and another reduces a refused text to its message. The endpoint tests call check_endpoint and
 * the StoreConfig methods directly, and the last test uses a temporary folder because `load` needs
 * real files.
 */
#include "workspace/config/workspace_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_dir.hpp"

namespace kiv::workspace::config {
namespace {

// A complete [project] section ending in a newline, so a case can append its [store] text and any
// fault then lies in that part.
constexpr std::string_view kProject = "[project]\nkey = \"k\"\nhost = \"a\"\ntrack = [\"notes\"]\n";

// The config path is relative and the project root absolute, so a result shows which base was
// used: `cfg/...` or `/project/...`.
core::Result<WorkspaceConfig> resolve_text(std::string_view text,
                                           std::filesystem::path path = "cfg/ws.toml") {
  return resolve(text, path, "/project");
}

// An accepted text returns `(accepted)`, which equals no expected message, so a missing refusal
// shows up in the comparison. Every refusal is also checked to be InvalidInput.
std::string failure(std::string_view text) {
  auto config = resolve_text(text);
  if (config) return "(accepted)";
  EXPECT_EQ(config.error().kind, core::ErrorKind::InvalidInput);
  return config.error().text;
}

TEST(WorkspaceConfig, LocalStoreWithOnlyAPathTakesEveryDefault) {
  auto config = resolve_text(std::string(kProject) + "[store]\npath = \"shared\"\n");
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->store.backend, "local");
  EXPECT_EQ(config->store.bucket, "");
  EXPECT_EQ(config->store.region, "auto");
  EXPECT_EQ(config->store.addressing, AddressingStyle::Auto);
  EXPECT_EQ(config->store.concurrency, 8u);
  EXPECT_EQ(config->store.endpoint, kPlaceholderEndpoint);
  // The store path is joined to the config file's folder, while the root below defaults to the
  // project root.
  EXPECT_EQ(config->store.path, std::filesystem::path("cfg/shared"));
  EXPECT_EQ(config->root, std::filesystem::path("/project"));
  EXPECT_EQ(config->state_path, std::filesystem::path("/project/.kiv/workspace.json"));
  EXPECT_EQ(config->credentials_path, std::filesystem::path("/project/.kiv/workspace-credentials.json"));
}

TEST(WorkspaceConfig, ResolvesValuesAndPathsAgainstTheFilesFolder) {
  // One text shows trimming, defaulting and clamping together: the region is blank, the track list
  // has a blank and a repeated entry, and the concurrency is one over the limit.
  auto config = resolve_text(
      "[project]\nkey = \" k \"\nhost = \"a\"\nroot = \"tree\"\nstate = \"st/w.json\"\n"
      "track = [\" notes \", \"  \", \"notes\"]\n"
      "[store]\nendpoint = \"minio.test:9000\"\nbucket = \"b\"\nregion = \" \"\nprefix = \"/team/x/\"\n"
      "concurrency = 33\naddressing = \" virtual \"\n");
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->project_key, "k");
  EXPECT_EQ(config->track, (std::vector<std::string>{"notes", "notes"}));
  EXPECT_EQ(config->root, std::filesystem::path("cfg/tree"));
  EXPECT_EQ(config->state_path, std::filesystem::path("cfg/st/w.json"));
  // Stays under the project root although root and state were both moved.
  EXPECT_EQ(config->credentials_path, std::filesystem::path("/project/.kiv/workspace-credentials.json"));
  // No backend is written; the endpoint alone implies s3.
  EXPECT_EQ(config->store.backend, "s3");
  EXPECT_EQ(config->store.endpoint, "https://minio.test:9000");
  EXPECT_EQ(config->store.region, "auto");
  EXPECT_EQ(config->store.prefix, "team/x");
  EXPECT_EQ(config->store.concurrency, 32u);
  EXPECT_EQ(config->store.addressing, AddressingStyle::Virtual);
  // The bucket goes in front of the host and the port is kept.
  EXPECT_EQ(config->store.request_host(), "b.minio.test:9000");
}

// Several cases hold more than one fault, to show which is reported. The second, for example, also
// lacks a key, host and track, yet the credentials message wins.
TEST(WorkspaceConfig, RefusesTheFirstFaultInOrder) {
  const std::string p(kProject);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {p, "workspace config cfg/ws.toml is missing the [store] section"},
      {"[project]\n[store]\nak = \"\"\n",
       "workspace config cfg/ws.toml carries credentials, and this file is portable and may be committed; "
       "store "
       "them per machine with `kiv workspace credential set --stdin`, or set KIV_WORKSPACE_ACCESS_KEY and "
       "KIV_WORKSPACE_SECRET_KEY"},
      {"[store]\npath = \"s\"\n", "workspace config cfg/ws.toml is missing project.key"},
      {"[project]\nkey = \"k\"\nhost = \" \"\n[store]\npath = \"s\"\n",
       "workspace config cfg/ws.toml is missing project.host"},
      {"[project]\nkey = \"k\"\nhost = \" .kiv \"\n[store]\npath = \"s\"\n",
       "workspace config cfg/ws.toml has an invalid project.host .kiv"},
      {"[project]\nkey = \"k\"\nhost = \"a\"\ntrack = [\" \"]\n[store]\npath = \"s\"\n",
       "workspace config cfg/ws.toml is missing project.track"},
      {p + "[store]\n", "workspace config cfg/ws.toml needs [store] endpoint, or path for a local store"},
      {p + "[store]\nbackend = \" S3 \"\npath = \"s\"\n",
       "workspace config cfg/ws.toml: store.backend must be s3 or local, not S3"},
      {p + "[store]\nbackend = \"s3\"\npath = \"s\"\n",
       "workspace config cfg/ws.toml: an s3 store needs store.endpoint"},
      {p + "[store]\nbackend = \"local\"\nendpoint = \"h\"\n",
       "workspace config cfg/ws.toml: a local store needs store.path"},
      {p + "[store]\nendpoint = \"h\"\npath = \"s\"\nbucket = \" \"\n",
       "workspace config cfg/ws.toml is missing store.bucket"},
      {p + "[store]\npath = \"s\"\naddressing = \" \"\n", "addressing must be auto, path or virtual, not "},
      {p + "[store]\npath = \"s\"\naddressing = \"Virtual\"\n",
       "addressing must be auto, path or virtual, not Virtual"},
      {p + "[store]\npath = \"s\"\nendpoint = \"ftp://h\"\n",
       "workspace store.endpoint scheme must be https (or http for loopback/lab), not ftp"},
  };
  // The text is printed on a mismatch because the loop would otherwise hide which case failed.
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(WorkspaceConfig, RefusesUnknownRepeatedAndMistypedKeysWithTheReadersText) {
  const std::string p(kProject);
  // In turn: an unknown key, a repeated key, an unknown section, a negative number for an unsigned
  // field, and a number where a string is expected.
  for (const std::string& text :
       {p + "[store]\npath = \"s\"\nextra = 1\n", p + "[store]\npath = \"s\"\npath = \"t\"\n",
        p + "[store]\npath = \"s\"\n[other]\n", p + "[store]\npath = \"s\"\nconcurrency = -1\n",
        std::string("[project]\nkey = 1\n[store]\npath = \"s\"\n")}) {
    std::string message = failure(text);
    // Only the prefix is compared, since the rest of the message comes from the parser or the
    // record reader.
    EXPECT_TRUE(message.starts_with("workspace config cfg/ws.toml: ")) << message;
  }
  // A number stands where a table is expected, and the message must carry the name given in the
  // record layout.
  EXPECT_NE(failure("project = 1\n[store]\npath = \"s\"\n").find("struct RawProject"), std::string::npos);
}

TEST(WorkspaceConfig, ConcurrencyIsClampedNotRefused) {
  // Pairs of written and resolved values: both limits and the values just outside them, so 0 rises
  // to 1 and 33 falls to 32.
  for (auto [given, want] : {std::pair{0, 1}, {1, 1}, {32, 32}, {33, 32}}) {
    auto config = resolve_text(std::string(kProject) +
                               "[store]\npath = \"s\"\nconcurrency = " + std::to_string(given) + "\n");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->store.concurrency, static_cast<uint64_t>(want));
  }
}

TEST(WorkspaceEndpoint, NormalisesOriginsAndRefusesEachFault) {
  struct Case {
    std::string_view endpoint;
    bool insecure;
    std::string_view want;  // the origin, or the message
  } cases[] = {
      {"minio.test:9000", false, "https://minio.test:9000"},
      {"https://EXAMPLE.com:443/", false, "https://example.com"},
      {"http://[::1]:9000", false, "http://[::1]:9000"},
      {"http://localhost:80", false, "http://localhost"},
      {"http://127.0.0.1:9000", false, "http://127.0.0.1:9000"},
      {"http://10.1.2.3", true, "http://10.1.2.3"},
      {"http://10.1.2.3", false,
       "workspace store.endpoint must use https; set store.allow_insecure = true only for a deliberate "
       "cleartext "
       "lab endpoint (loopback http is allowed)"},
      {"http://127.0.0.2", false,
       "workspace store.endpoint must use https; set store.allow_insecure = true only for a deliberate "
       "cleartext "
       "lab endpoint (loopback http is allowed)"},
      {"ftp://h", true, "workspace store.endpoint scheme must be https (or http for loopback/lab), not ftp"},
      {"https://u@h", false,
       "workspace store.endpoint must not carry userinfo; credentials belong in `kiv workspace credential "
       "set`"},
      {"https://h?", false, "workspace store.endpoint must be an origin only (no query or fragment)"},
      {"https://h#", false, "workspace store.endpoint must be an origin only (no query or fragment)"},
      {"https://h/x", false,
       "workspace store.endpoint must be an origin only (no path); put a shared prefix in store.prefix"},
  };
  for (const Case& c : cases) {
    auto origin = check_endpoint(c.endpoint, c.insecure);
    // The expected column holds either an origin or a message, so an endpoint wrongly accepted or
    // refused shows what came back instead.
    EXPECT_EQ(origin ? *origin : origin.error().text, c.want) << c.endpoint;
  }
  // These fail inside the URL parser, for a non-ASCII host, a port above 65535, an empty host and
  // a malformed IPv6 address, and so share one prefix.
  for (std::string_view bad : {"https://h\xC3\xA9st", "https://h:99999", "https://", "https://[zz]"}) {
    auto origin = check_endpoint(bad, false);
    ASSERT_FALSE(origin) << bad;
    EXPECT_TRUE(origin.error().text.starts_with("workspace store.endpoint is not a valid URL: ")) << bad;
  }
}

TEST(WorkspaceEndpoint, AddressingChoosesTheHost) {
  // Addressing is left at Auto, so the bucket at the front of the host is what turns on the
  // virtual form.
  StoreConfig store{.endpoint = "https://b.s3.test", .bucket = "b"};
  EXPECT_TRUE(store.uses_virtual_hosted());
  EXPECT_EQ(store.request_host(), "b.s3.test");
  store.endpoint = "https://s3.test:9000";
  EXPECT_FALSE(store.uses_virtual_hosted());
  EXPECT_EQ(store.request_host(), "s3.test:9000");
  store.addressing = AddressingStyle::Virtual;
  // Virtual adds the bucket to a host that does not name it, and the port stays at the end.
  EXPECT_EQ(store.request_host(), "b.s3.test:9000");
  store.endpoint = "https://b.s3.test";
  // The bucket is already there and must not be added a second time.
  EXPECT_EQ(store.request_host(), "b.s3.test");
  // Path wins over what the host looks like, even though it still begins with the bucket.
  store.addressing = AddressingStyle::Path;
  EXPECT_FALSE(store.uses_virtual_hosted());
}

TEST(WorkspaceConfig, LoadReportsAnUnreadableFileAsSourceUnavailable) {
  auto dir = platform::PrivateTempDir::create("kiv-ws-config-");
  ASSERT_TRUE(dir);
  auto missing = load(dir->path() / "none.toml", dir->path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::SourceUnavailable);
  // A first run meets the missing file: the message says what it must hold.
  EXPECT_EQ(missing.error().text, "workspace config " + (dir->path() / "none.toml").string() +
                                      ": No such file or directory (os error 2); " +
                                      std::string(kMinimalConfigHint));
  // The comparison above uses the constant itself, so this checks that its wording still mentions
  // the store path.
  EXPECT_NE(missing.error().text.find("[store] path = "), std::string::npos);
  // A folder exists but is no regular file, so it is refused for another reason and must not carry
  // the hint meant for a missing file.
  auto folder = load(dir->path(), dir->path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text.find(kMinimalConfigHint), std::string::npos) << folder.error().text;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before `load` reads it.
  std::ofstream(dir->path() / "ws.toml") << kProject << "[store]\npath = \"shared\"\n";
  auto loaded = load(dir->path() / "ws.toml", dir->path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->store.path, dir->path() / "shared");
}

}  // namespace
}  // namespace kiv::workspace::config
