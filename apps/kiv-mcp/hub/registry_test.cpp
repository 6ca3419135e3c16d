/*
 * Checks registry loading, project authorisation, identity verification, bearer authentication and
 * HTTP request screening. The fixture tests write a TOML text into a private temporary directory
 * and load it with an id reader backed by the map ids_, so a test changes what a project's store
 * appears to hold by editing that map. Client tokens reach the loader through environment
 * variables, which have to be set before the load that names them. The authentication and
 * screening tests build their clients by hand and touch no file.
 */
#include "kiv-mcp/hub/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/error_report.hpp"
#include "kiv-mcp/http/http_endpoint.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::mcp::hub {
namespace {

using http::authenticate_bearer;
using http::RequestHead;
using http::screen_request;

namespace fs = std::filesystem;
using core::ErrorKind;

// Both ids are already in canonical upper case, so they can be compared directly with the identity
// a loaded project records.
constexpr std::string_view kId1 = "01J00000000000000000000001";
constexpr std::string_view kId2 = "01J00000000000000000000002";
// The two lengths are the ends of the accepted range 32..4096, so a load that accepts both tokens
// also shows that the bounds are inclusive.
const std::string kTokenA(32, 'a');
const std::string kTokenB(4096, 'b');

class RegistryTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test works with an empty base_.
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mcp-registry-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // The id reader is called with canonical roots and ids_ is keyed by path. If the temporary
    // directory lay behind a symlink, keys built from the uncanonical path would never be found.
    base_ = fs::canonical(dir_.path());
    fs::create_directory(base_ / "p1");
    fs::create_directory(base_ / "p2");
    // A path that exists but is no directory, for the case that such a root is refused outright
    // instead of being served with a fault.
    std::ofstream(base_ / "file") << "x";
    ids_[base_ / "p1"] = std::string(kId1);
    ids_[base_ / "p2"] = std::string(kId2);
    setenv("KIV_TEST_TOKEN_A", kTokenA.c_str(), 1);
    setenv("KIV_TEST_TOKEN_B", kTokenB.c_str(), 1);
    // Clears a value inherited from the surrounding environment, on which the missing-variable
    // case would otherwise depend.
    unsetenv("KIV_TEST_TOKEN_UNSET");
  }

  // The two projects with ids 1 and 2 under the text's {base}.
  std::string projects() const {
    return fmt::format(R"([[projects]]
key = "one"
root = "{0}/p1"
project_id = "{1}"
[[projects]]
key = "two"
root = "{0}/p2"
project_id = "{2}"
)",
                       base_.string(), kId1, kId2);
  }

  // Each call overwrites the same registry.toml, so a test can load several texts in turn. The
  // reader looks into ids_ when it is called, so entries have to be changed before the load that
  // should see them.
  core::Result<std::shared_ptr<const Registry>> load(const std::string& text) {
    const fs::path file = base_ / "registry.toml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_registry opens it. Binary mode keeps the byte count exact for the size
    // test.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return load_registry(file, [this](const fs::path& root) -> core::Result<std::string> {
      auto it = ids_.find(root);
      // A root without an entry plays a store that cannot be read for that root.
      if (it == ids_.end()) return core::fail(core::Error::not_found("project"));
      return it->second;
    });
  }

  std::string base() const { return base_.string(); }

  platform::PrivateTempDir dir_;
  fs::path base_;
  std::map<fs::path, std::string> ids_;
};

// Project two appears only under write, so a load shows whether a write grant brings read access
// with it.
constexpr std::string_view kClientA = R"([[clients]]
id = "agent-a"
token_env = "KIV_TEST_TOKEN_A"
read = ["one"]
write = ["two"]
)";

TEST_F(RegistryTest, LoadsProjectsClientsAndGrants) {
  // Version 2 is needed because the text holds a workstream grant, which version 1 refuses. The
  // lower-case workstream id and the repeated read key are deliberate: the first has to come back
  // in upper case, the second has to collapse into one entry.
  auto registry =
      load("version = 2\nallowed_hosts = [\"kiv.internal\"]\n" + projects() + std::string(kClientA) +
           R"([[clients.workstreams]]
project = "two"
workstream_id = "01j00000000000000000000009"
authority_version = 3
[[clients]]
id = "agent.b"
token_env = "KIV_TEST_TOKEN_B"
read = ["one", "one"]
)");
  ASSERT_TRUE(registry) << registry.error().display();
  const Registry& r = **registry;
  ASSERT_EQ(r.clients.size(), 2u);
  // Reading includes the projects that may be written: read = ["one"] and write = ["two"] give
  // {"one", "two"}.
  EXPECT_EQ(r.clients[0].read, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(r.clients[0].write, (std::set<std::string>{"two"}));
  // The client is matched by the digest of its token, so the value taken from the environment is
  // compared in that form.
  EXPECT_EQ(r.clients[0].token_digest, token_digest(kTokenA));
  // Workstream grants are keyed by project id, not by project key: the grant written for "two" is
  // found under kId2.
  const core::workstream::ReadGrant& grant = r.clients[0].workstreams.at(std::string(kId2));
  EXPECT_EQ(grant.principal, "agent-a");
  ASSERT_EQ(grant.scopes.size(), 1u);
  EXPECT_EQ(grant.scopes[0].workstream_id, "01J00000000000000000000009");
  EXPECT_EQ(grant.scopes[0].authority_version, 3u);
  EXPECT_EQ(r.clients[1].read, (std::set<std::string>{"one"}));
  EXPECT_EQ(r.allowed_hosts, std::vector<std::string>{"kiv.internal"});
  EXPECT_EQ(r.projects.at("two")->root, base_ / "p2");
  EXPECT_EQ(r.projects.at("two")->identity, std::string(kId2));

  Principal principal{"agent-a", r.clients[0].read, r.clients[0].write, {}};
  // The whole compact text is compared, which pins the order of members and projects as well as
  // the values. Doubled braces are fmt escapes for single ones. A project that is both readable
  // and writable is listed once, with access "write".
  EXPECT_EQ(
      core::json::compact(projects_list_result(r, principal)),
      fmt::format(
          R"({{"client":"agent-a","ok":true,"projects":[{{"access":"read","key":"one","project_id":"{}"}},)"
          R"({{"access":"write","key":"two","project_id":"{}"}}],"read_only":true,)"
          R"("selection":"pass project on every project-scoped call; no shared current project"}})",
          kId1, kId2));
  EXPECT_TRUE(authorize_project(r, principal, "two", true));
  EXPECT_TRUE(authorize_project(r, principal, "one", false));
  // Three different reasons to refuse: a write on a project granted for reading, a key in another
  // letter case, and a key that is not registered. They share one message, so the answer does not
  // tell a client which keys exist.
  for (auto [key, write] : {std::pair{"one", true}, std::pair{"ONE", false}, std::pair{"three", false}}) {
    auto denied = authorize_project(r, principal, key, write);
    ASSERT_FALSE(denied) << key;
    EXPECT_EQ(denied.error().display(), "rule violation: project access denied");
  }
}

TEST_F(RegistryTest, InlineArrayRecordsLoadLikeTables) {
  // Fields are given by position here. A project is key, root and id; a client is its id, its
  // token variable, two access lists of which one may be empty, and its workstream grants, each
  // naming project, workstream and authority version.
  auto registry = load(fmt::format(
      R"(version = 2
projects = [["one", "{0}/p1", "{1}"]]
clients = [["agent-a", "KIV_TEST_TOKEN_A", ["one"], [], [["one", "01J00000000000000000000009", 1]]]]
)",
      base(), kId1));
  ASSERT_TRUE(registry) << registry.error().display();
  EXPECT_EQ((*registry)->clients[0].workstreams.size(), 1u);
}

// A project whose root is gone, or whose store cannot be read for it (a
// moved project not yet rebound), stops no start: it is served, listed with
// its fault, and verified again by each call, which meets the same fault
// until it is repaired and none after.
TEST_F(RegistryTest, AProjectThatCannotBeVerifiedIsServedAndNamed) {
  // The directory p2 stays in place and only its id becomes unreadable, which keeps this fault
  // (NotFound) apart from the missing root below (Io).
  ids_.erase(base_ / "p2");
  // The third root is written with a trailing slash and does not exist. It cannot be made
  // canonical, so the loaded project has to keep it as written but without the slash, ending in
  // "/gone".
  auto registry = load("version = 1\n" + projects() +
                       fmt::format("[[projects]]\nkey = \"gone\"\nroot = \"{}/gone/\"\nproject_id = "
                                   "\"01J0000000000000000000000G\"\n",
                                   base()) +
                       std::string(kClientA));
  ASSERT_TRUE(registry) << registry.error().display();
  const Registry& r = **registry;
  // Faults are listed in the order the registry names the projects, so the indices below are
  // fixed: "two" first, then "gone". Project "one" verifies and has no entry.
  ASSERT_EQ(r.unverified.size(), 2u);
  EXPECT_EQ(r.unverified[0].first, "two");
  EXPECT_EQ(r.unverified[0].second.kind, ErrorKind::NotFound);
  EXPECT_EQ(r.unverified[1].first, "gone");
  EXPECT_EQ(r.projects.at("gone")->root, base_ / "gone");
  EXPECT_EQ(r.unverified[1].second.kind, ErrorKind::Io);
  const std::string gone = r.unverified[1].second.display();
  // Only the start is compared, because the text in the parentheses comes from the system's error.
  EXPECT_TRUE(r.unverified[1].second.text.starts_with(
      fmt::format("registered project root {}/gone is gone (", base())))
      << gone;
  EXPECT_NE(gone.find("kiv doctor repair rebind-root"), std::string::npos) << gone;
  // The same lookup the loader was given, as a separate reader for the checks that follow. It also
  // reads the live map, so the repair further down takes effect without a reload.
  auto read_id = [this](const fs::path& root) -> core::Result<std::string> {
    auto it = ids_.find(root);
    if (it == ids_.end()) return core::fail(core::Error::not_found("project"));
    return it->second;
  };
  // Load and later calls word the fault identically, which holds only because the recorded root is
  // already free of its trailing slash.
  EXPECT_EQ(verify_registered_identity(*r.projects.at("gone"), read_id).error().display(), gone);
  EXPECT_FALSE(verify_registered_identity(*r.projects.at("two"), read_id));
  // Stands for the repair. Verification remembers no earlier outcome, so the same ServedProject
  // passes on its next check.
  ids_[base_ / "p2"] = std::string(kId2);
  EXPECT_TRUE(verify_registered_identity(*r.projects.at("two"), read_id));
  EXPECT_TRUE(verify_registered_identity(*r.projects.at("one"), read_id));
}

// A project whose store holds another project id (its .kiv/ initialised
// again, or the registry's id mistyped) stops no start either: the other
// projects are served, and its calls are refused naming both ids and the
// registry line to change, until the store holds the registered id again.
TEST_F(RegistryTest, AProjectWhoseStoreHoldsAnotherIdIsServedAndNamed) {
  // A valid ULID that differs from kId2, so the mismatch is one of identity and not of form.
  constexpr std::string_view kFound = "01J0000000000000000000000N";
  ids_[base_ / "p2"] = std::string(kFound);
  const std::string two = base() + "/p2";
  // Builds the complete message; only the registry line varies between the cases. The found id
  // appears twice, once as the finding and once as the value to set.
  auto expected = [&](std::string_view line) {
    return fmt::format(
        "rule violation: registered project identity changed: the registry names project {} at {}, but its "
        "store holds project {}; if that store is the project's now (its .kiv/ was initialised again), set "
        "project_id = \"{}\" on registry line {} and restart kiv-mcp, else put back the store of project {}",
        kId2, two, kFound, kFound, line, kId2);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"tables", "version = 1\n" + projects() + std::string(kClientA), "9"},
      {"inline arrays",
       fmt::format("version = 1\nprojects = [\n  [\"one\", \"{0}/p1\", \"{1}\"],\n  [\"two\", \"{0}/p2\", "
                   "\"{2}\"],\n]\n",
                   base(), kId1, kId2) +
           std::string(kClientA),
       "4"},
  };
  for (const Case& c : cases) {
    auto registry = load(c.text);
    ASSERT_TRUE(registry) << c.name << ": " << registry.error().display();
    const Registry& r = **registry;
    ASSERT_EQ(r.unverified.size(), 1u) << c.name;
    EXPECT_EQ(r.unverified[0].first, "two");
    EXPECT_EQ(r.unverified[0].second.display(), expected(c.where)) << c.name;
    // The identity stays the registered one; the id found in the store never replaces it.
    EXPECT_EQ(r.projects.at("two")->identity, std::string(kId2));
  }
  // at() throws for an unknown root, which these checks do not meet, since both roots have an
  // entry.
  auto read_id = [this](const fs::path& root) -> core::Result<std::string> { return ids_.at(root); };
  // The registries of the loop are gone with its scope, so the table form is loaded once more
  // while ids_ still holds the foreign id.
  auto registry = load("version = 1\n" + projects() + std::string(kClientA));
  ASSERT_TRUE(registry);
  const Registry& r = **registry;
  EXPECT_TRUE(verify_registered_identity(*r.projects.at("one"), read_id));
  EXPECT_EQ(verify_registered_identity(*r.projects.at("two"), read_id).error().display(), expected("9"));
  ids_[base_ / "p2"] = std::string(kId2);
  EXPECT_TRUE(verify_registered_identity(*r.projects.at("two"), read_id));
}

TEST_F(RegistryTest, RefusesEachFaultWithItsOwnMessage) {
  const std::string v1 = "version = 1\n" + projects();
  const std::string v2 = "version = 2\n" + projects();
  // The extra lines land inside the client's table, so a [[clients.workstreams]] header among them
  // belongs to this client.
  auto client = [](std::string_view extra) {
    return fmt::format("[[clients]]\nid = \"agent-a\"\ntoken_env = \"KIV_TEST_TOKEN_A\"\n{}\n", extra);
  };
  auto project_line = [&](std::string_view key, std::string_view root, std::string_view id) {
    return fmt::format("[[projects]]\nkey = \"{}\"\nroot = \"{}\"\nproject_id = \"{}\"\n", key, root, id);
  };
  struct Case {
    std::string name;
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  const std::string bad_config = "invalid MCP registry configuration";
  const std::string counts = "registry version must be 1 or 2 with 1..1000 projects and clients";
  const std::string keys = "project keys must be identifiers and roots absolute";
  const std::string grants = "client grants must name registered project keys";
  const std::string token_rule = "client tokens must contain 32..4096 visible ASCII bytes";
  // The last case carries two faults on purpose: a project key with a space and an unset token
  // variable. It expects the project message, which pins that projects are checked before clients.
  // An empty message marks the case that is judged by its report code instead.
  const Case cases[] = {
      {"empty", "", ErrorKind::InvalidInput, bad_config},
      {"token in the file", v1 + client("read = [\"one\"]\ntoken = \"" + kTokenA + "\""),
       ErrorKind::InvalidInput, bad_config},
      {"version as text", "version = \"1\"\n" + projects() + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, bad_config},
      {"negative version", "version = -1\n" + projects() + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, bad_config},
      {"bad ulid",
       "version = 1\n" + project_line("one", base() + "/p1", "not-a-ulid") + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, bad_config},
      {"version 3", "version = 3\n" + projects() + client("read = [\"one\"]"), ErrorKind::InvalidInput,
       counts},
      {"no projects", "version = 1\nprojects = []\n" + client("read = [\"one\"]"), ErrorKind::InvalidInput,
       counts},
      {"relative root", "version = 1\n" + project_line("one", "p1", kId1) + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, keys},
      {"129-byte key",
       "version = 1\n" + project_line(std::string(129, 'k'), base() + "/p1", kId1) +
           client("read = [\"one\"]"),
       ErrorKind::InvalidInput, keys},
      {"same root twice",
       "version = 1\n" + project_line("one", base() + "/p1", kId1) +
           project_line("two", base() + "/p1/", kId1) + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, "duplicate project key, root or identity"},
      {"same key twice",
       "version = 1\n" + project_line("one", base() + "/p1", kId1) +
           project_line("one", base() + "/p2", kId2) + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, "duplicate project key, root or identity"},
      {"root is a file",
       "version = 1\n" + project_line("one", base() + "/file", kId1) + client("read = [\"one\"]"),
       ErrorKind::InvalidInput, "MCP project root must be a directory"},
      {"client id with a space",
       v1 + "[[clients]]\nid = \"a b\"\ntoken_env = \"KIV_TEST_TOKEN_A\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, "invalid or duplicate client identity"},
      {"token variable unset",
       v1 + "[[clients]]\nid = \"a\"\ntoken_env = \"KIV_TEST_TOKEN_UNSET\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, "a configured client token environment variable is missing"},
      {"31-byte token",
       v1 + "[[clients]]\nid = \"a\"\ntoken_env = \"KIV_TEST_TOKEN_SHORT\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, token_rule},
      {"token ending in a line break",
       v1 + "[[clients]]\nid = \"a\"\ntoken_env = \"KIV_TEST_TOKEN_NEWLINE\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, token_rule},
      {"equal tokens",
       v1 + client("read = [\"one\"]") +
           "[[clients]]\nid = \"b\"\ntoken_env = \"KIV_TEST_TOKEN_A\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, "client tokens must be distinct"},
      {"no grants", v1 + client(""), ErrorKind::InvalidInput, grants},
      {"unknown key", v1 + client("read = [\"three\"]"), ErrorKind::InvalidInput, grants},
      {"workstream grant in version 1",
       v1 + client("read = [\"one\"]\n[[clients.workstreams]]\nproject = \"one\"\nworkstream_id = "
                   "\"01J00000000000000000000009\"\nauthority_version = 1"),
       ErrorKind::InvalidInput, "workstream grants require registry version 2"},
      {"workstream grant without access",
       v2 + client("read = [\"one\"]\n[[clients.workstreams]]\nproject = \"two\"\nworkstream_id = "
                   "\"01J00000000000000000000009\"\nauthority_version = 1"),
       ErrorKind::InvalidInput, "workstream grants require access to the registered project"},
      {"authority version 0",
       v2 + client("read = [\"one\"]\n[[clients.workstreams]]\nproject = \"one\"\nworkstream_id = "
                   "\"01J00000000000000000000009\"\nauthority_version = 0"),
       ErrorKind::Workstream, ""},
      {"project fault wins over client fault",
       "version = 1\n" + project_line("one", base() + "/p1", kId1) +
           project_line("bad key", base() + "/p2", kId2) +
           "[[clients]]\nid = \"a\"\ntoken_env = \"KIV_TEST_TOKEN_UNSET\"\nread = [\"one\"]\n",
       ErrorKind::InvalidInput, keys},
  };
  // One byte below the minimum of 32. The table above only names the variables, so setting them
  // here, before the first load, is early enough.
  setenv("KIV_TEST_TOKEN_SHORT", std::string(31, 's').c_str(), 1);
  // At 41 bytes the length is within range, so the refusal comes from the line break, which is not
  // a visible character.
  setenv("KIV_TEST_TOKEN_NEWLINE", (std::string(40, 'n') + "\n").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = load(c.text);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().kind, c.kind) << registry.error().display();
    // Kind and report code are compared for this error and its wording is left free.
    if (c.kind == ErrorKind::Workstream) {
      EXPECT_EQ(core::render_report(registry.error()).code, "WorkstreamInvalidDefinition");
    } else {
      EXPECT_EQ(registry.error().text, c.message);
    }
  }
}

TEST_F(RegistryTest, SizeLimitIsExactlyOneMebibyteAndTheFileMustBeReadableText) {
  std::string text = "version = 1\n" + projects() + std::string(kClientA);
  // Opens a TOML comment, so the padding adds bytes without adding content to parse.
  text += "#";
  // One byte is kept back for the final newline. If the text held 600 bytes up to and including
  // the "#", the padding would be 1048576 - 600 - 1 = 1047975 bytes, and the newline would bring
  // the total to exactly 1048576.
  const size_t padding = kMaxRegistryBytes - text.size() - 1;
  text += std::string(padding, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxRegistryBytes);
  auto fits = load(text);
  EXPECT_TRUE(fits) << fits.error().display();
  // A further newline is valid TOML, so only the size can be the reason for the refusal.
  auto over = load(text + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "MCP registry exceeds 1 MiB");

  // The byte 0xff occurs nowhere in valid UTF-8. It sits in a comment, so the text is refused for
  // its encoding and not for a key or value. The kind is Io, as for a file that cannot be read,
  // not InvalidInput.
  auto not_utf8 = load("version = 1\n# \xff\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::Io);
  auto missing = load_registry(base_ / "missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// A FIFO without a writer would hold a blocking open() forever.
TEST_F(RegistryTest, OnlyARegularFileIsRead) {
  const fs::path fifo = base_ / "registry.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The directory is the second kind of path to refuse: on POSIX systems a read-only open() of a
  // directory succeeds, so opening alone does not prove that there is a file to read.
  for (const fs::path& path : {fifo, base_ / "p1"}) {
    SCOPED_TRACE(path.string());
    auto refused = load_registry(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  }
}

TEST(BearerAuthentication, AcceptsOnlyTheExactToken) {
  // Only the id and the digest are filled in; grants play no part in authentication.
  std::vector<RegisteredClient> clients(2);
  clients[0].id = "a";
  clients[0].token_digest = token_digest(kTokenA);
  clients[1].id = "b";
  clients[1].token_digest = token_digest(kTokenB);
  // An absent header differs from an empty one, hence the optional. An absent client means the
  // header has to be refused.
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> client;
  };
  // The scheme name matches in any letter case, but exactly one space has to follow it, and
  // nothing around the token is trimmed: a second space, a tab, a leading or trailing space or a
  // control byte each lead to refusal.
  const Case cases[] = {
      {"Bearer " + kTokenA, "a"},
      {"bearer " + kTokenB, "b"},
      {"BEARER " + kTokenA, "a"},
      {std::nullopt, std::nullopt},
      {"Bearer", std::nullopt},
      {"Basic " + kTokenA, std::nullopt},
      {"Bearer  " + kTokenA, std::nullopt},
      {"Bearer " + kTokenA + " ", std::nullopt},
      {"Bearer\t" + kTokenA, std::nullopt},
      {" Bearer " + kTokenA, std::nullopt},
      {"Bearer " + kTokenA + "\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    auto principal =
        authenticate_bearer(clients, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    // Once both sides agree on presence, a principal implies an expected client, so the
    // dereference below has a value.
    ASSERT_EQ(principal.has_value(), c.client.has_value());
    if (principal) {
      EXPECT_EQ(principal->id, *c.client);
    }
  }
}

TEST(HttpScreen, RefusesInTheFixedOrder) {
  Registry registry;
  registry.clients.resize(1);
  registry.clients[0].id = "a";
  registry.clients[0].token_digest = token_digest(kTokenA);
  registry.allowed_origins = {"https://app.example"};
  // A named string and not a temporary, because head() passes it on as a view. It is declared
  // before the table and therefore outlives it.
  const std::string auth = "Bearer " + kTokenA;
  struct Case {
    std::string name;
    RequestHead head;
    int status;  // 0: goes on
    std::string body;
  };
  auto head = [&](std::string_view method, std::string_view path, std::optional<std::string_view> origin,
                  bool token, std::optional<std::string_view> host) {
    return RequestHead{method, path, origin, token ? std::optional<std::string_view>(auth) : std::nullopt,
                       host};
  };
  // Cases with two faults pin the order. A foreign origin without a token gives 403, so the origin
  // is checked before the token. A foreign host or another path without a token gives 401, so the
  // token is checked before both. Origins are compared exactly, down to letter case and a trailing
  // slash, while hosts may carry a port.
  const Case cases[] = {
      {"served", head("POST", "/mcp", std::nullopt, true, "127.0.0.1:8080"), 0, ""},
      {"allowed origin", head("POST", "/mcp", "https://app.example", true, "localhost"), 0, ""},
      {"ipv6 host", head("POST", "/mcp/x", std::nullopt, true, "[::1]:9"), 0, ""},
      {"origin differs by a slash", head("POST", "/mcp", "https://app.example/", true, "localhost"), 403, ""},
      {"origin in other case", head("POST", "/mcp", "https://APP.example", true, "localhost"), 403, ""},
      {"origin before token", head("POST", "/mcp", "http://evil.example", false, "localhost"), 403, ""},
      {"no token", head("POST", "/mcp", std::nullopt, false, "evil.example"), 401, ""},
      {"other path with token", head("POST", "/other", std::nullopt, true, "localhost"), 404, ""},
      {"other path without token", head("POST", "/other", std::nullopt, false, "localhost"), 401, ""},
      {"foreign host", head("POST", "/mcp", std::nullopt, true, "evil.example"), 403,
       "Forbidden: Host header is not allowed"},
      {"no host", head("POST", "/mcp", std::nullopt, true, std::nullopt), 400,
       "Bad Request: missing Host header"},
      {"host with bad port", head("POST", "/mcp", std::nullopt, true, "localhost:x"), 400,
       "Bad Request: Invalid Host header"},
      {"host with a space", head("POST", "/mcp", std::nullopt, true, "local host"), 400,
       "Bad Request: Invalid Host header encoding"},
      {"get", head("GET", "/mcp", std::nullopt, true, "localhost"), 405, "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = screen_request(registry, c.head);
    if (c.status == 0) {
      // No answer means that the request passed the screening; an answer is the refusal to send.
      EXPECT_FALSE(answer) << answer->status;
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  registry.allowed_hosts = {"kiv.internal"};
  EXPECT_FALSE(screen_request(registry, head("POST", "/mcp", std::nullopt, true, "kiv.internal:8080")));
  EXPECT_TRUE(screen_request(registry, head("POST", "/mcp", std::nullopt, true, "127.0.0.1")));
}

}  // namespace
}  // namespace kiv::mcp::hub
