// The workspace command and the session start's workspace exchange through
// the built `kiv`, on machines that share one store folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process_run.hpp"

namespace workspace_e2e {
namespace {

namespace fs = std::filesystem;
using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;
using kiv_e2e::TempDir;

ProcessRun run_kiv(const fs::path& project, std::vector<std::string> args) {
  args.insert(args.begin(), {"--project", project.string()});
  return kiv_e2e::run_program(KIV_BINARY, args);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string workspace_config(const std::string& host, const std::string& track) {
  return "[project]\nkey = \"k\"\nhost = \"" + host + "\"\ntrack = [\"" + track +
         "\"]\n[store]\npath = \"../shared\"\n";
}

// An flock held on a file while alive, as another process holding it would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

// A TCP socket listening on a free loopback port while alive; the kernel
// completes each handshake whether or not anything accepts.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Folders beside one shared store folder: machines `a` and `b`, and a
// project with a ledger whose sessions start with a workspace exchange.
class KivWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(at("a/remote_workspace.toml"), workspace_config("a", "notes"));
    write_file(at("b/remote_workspace.toml"), workspace_config("b", "notes"));
    write_file(at("peer/remote_workspace.toml"), workspace_config("peer", "other"));
    write_file(
        at("p/.kiv/project.toml"),
        "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = \"ledger\"\n"
        "role = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write_file(at("p/work.yaml"),
               "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
               "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n");
    write_file(at("p/.kiv/state.db"), "");
  }
  fs::path at(const std::string& path) const { return dir_.path() / path; }
  ProcessRun kiv(const std::string& machine, std::vector<std::string> args) const {
    return run_kiv(at(machine), std::move(args));
  }
  // `session start` at the project's current revision.
  std::vector<std::string> session_start_line(bool json = false) const {
    const ProcessRun status = kiv("p", {"--json", "status"});
    EXPECT_EQ(status.exit, 0) << status.err;
    const auto revision =
        nlohmann::json::parse(status.out, nullptr, false).value("project_revision", uint64_t{0});
    std::vector<std::string> args{"session", "start", "--agent", "a", "--provider", "p", "--model", "m"};
    args.insert(args.end(), {"--expected-revision", std::to_string(revision)});
    if (json) args.insert(args.begin(), "--json");
    return args;
  }
  ProcessRun session_start(bool json = false) const { return kiv("p", session_start_line(json)); }
  // Project `p` exchanges through an S3 endpoint on the loopback port, with stored credentials.
  void use_s3_store(uint16_t port) const {
    write_file(at("p/remote_workspace.toml"),
               "[project]\nkey = \"k\"\nhost = \"p\"\ntrack = [\"notes\"]\n[store]\nbackend = \"s3\"\n"
               "endpoint = \"http://127.0.0.1:" +
                   std::to_string(port) + "\"\nbucket = \"b\"\nregion = \"us-east-1\"\n");
    const fs::path credentials = at("p/.kiv/workspace-credentials.json");
    write_file(credentials, R"({"access_key":"AKIDEXAMPLE","secret_key":"wJalrXUtnFEMI"})");
    fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
  }

  TempDir dir_;
};

TEST_F(KivWorkspace, StatusJsonCarriesTheStoreKeysAndAConflictingPublishPrintsBeforeItFails) {
  write_file(at("a/notes/a.md"), "v1");
  ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
  ASSERT_EQ(kiv("b", {"workspace", "sync"}).exit, 0);
  EXPECT_EQ(slurp(at("b/notes/a.md")), "v1");

  const ProcessRun status = kiv("b", {"--json", "workspace", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const auto json = nlohmann::ordered_json::parse(status.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << status.out;
  EXPECT_TRUE(json.at("backend").is_string());
  EXPECT_TRUE(json.at("backend_requests").is_number_unsigned());
  EXPECT_TRUE(json.at("elapsed_ms").is_number_unsigned());
  EXPECT_EQ(json.begin().key(), "backend");
  EXPECT_EQ(json.at("files").at(0).at("state"), "in_sync");

  write_file(at("a/notes/a.md"), "v2");
  ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
  write_file(at("b/notes/a.md"), "v3");
  const ProcessRun publish = kiv("b", {"workspace", "publish"});
  EXPECT_EQ(publish.exit, 1);
  EXPECT_TRUE(
      publish.out.starts_with("Published 0 file(s), 0 unchanged, 1 conflict(s), commit cas\n  backend "))
      << publish.out;
  EXPECT_EQ(publish.err,
            "WorkspaceConflict: workspace conflict: 1 tracked file(s) changed on both sides, so nothing was "
            "overwritten: notes/a.md\n");
  EXPECT_EQ(slurp(at("b/notes/a.md")), "v3");
}

TEST_F(KivWorkspace, ASessionStartWithoutAWorkspaceConfigurationShowsNoExchange) {
  const ProcessRun started = session_start();
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_EQ(started.out.find("Workspace"), std::string::npos) << started.out;
  EXPECT_FALSE(fs::exists(at("p/.kiv/workspace.json")));
  const ProcessRun json = session_start(true);
  EXPECT_FALSE(nlohmann::json::parse(json.out, nullptr, false).contains("workspace_exchange")) << json.out;
}

TEST_F(KivWorkspace, ASessionStartListsTheFirstTwentyFourInboundHandoffsAndCountsTheRest) {
  write_file(at("p/remote_workspace.toml"), workspace_config("p", "notes"));
  for (int i = 0; i < 30; ++i) {
    const std::string name = (i < 10 ? "h0" : "h") + std::to_string(i);
    write_file(at("peer/" + name + ".md"), "handoff " + name);
    ASSERT_EQ(kiv("peer", {"workspace", "handoff", "push", "--file", name + ".md", "--name", name}).exit, 0);
  }
  const ProcessRun started = session_start(true);
  ASSERT_EQ(started.exit, 0) << started.err;
  const auto json = nlohmann::json::parse(started.out, nullptr, false);
  ASSERT_TRUE(json.contains("workspace_exchange")) << started.out;
  const std::string text = json.at("workspace_exchange");
  std::string expected =
      "30 inbound handoff(s) were written under " + at("p/infra/handoffs").string() + ":\n";
  for (int i = 0; i < 24; ++i)
    expected += "  peer/" + std::string(i < 10 ? "h0" : "h") + std::to_string(i) + ".json\n";
  expected +=
      "  ... and 6 more\nRun `kiv workspace status` for the per-file picture, `kiv workspace publish` to "
      "send "
      "this host's changes.";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(fs::exists(at("p/infra/handoffs/peer/h29.json")));

  // Nothing moved since: no text.
  const ProcessRun again = session_start(true);
  EXPECT_FALSE(nlohmann::json::parse(again.out, nullptr, false).contains("workspace_exchange")) << again.out;
}

TEST_F(KivWorkspace, AnExchangeThatCannotRunOrDoesNotAnswerLeavesTheSessionToStart) {
  write_file(at("p/remote_workspace.toml"), workspace_config("p", "notes"));
  write_file(at("p/notes/a.md"), "mine");
  ASSERT_EQ(kiv("p", {"workspace", "publish"}).exit, 0);
  {
    HeldLock exchange(at("p/.kiv/workspace.json.lock"));
    const ProcessRun refused = session_start();
    ASSERT_EQ(refused.exit, 0) << refused.err;
    EXPECT_NE(
        refused.out.find("\nWorkspace exchange is configured but did not run: workspace contended: another "
                         "workspace exchange is running for "),
        std::string::npos)
        << refused.out;
    EXPECT_TRUE(refused.out.ends_with("re-publish what this host changed while it was down.\n"))
        << refused.out;
  }

  // The entry drops out of the index, so the exchange must write to register
  // it again, and the store's write lock is held elsewhere.
  ASSERT_EQ(kiv("peer", {"workspace", "drop", "--path", "notes/a.md"}).exit, 0);
  HeldLock store(at("shared/.kiv-store.lock"));
  const std::vector<std::string> line = session_start_line();
  const auto began = std::chrono::steady_clock::now();
  const ProcessRun started = kiv("p", line);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_TRUE(
      started.out.ends_with("\nWorkspace exchange was still answering after 10s and has been left for later; "
                            "the session continues. "
                            "Run `kiv workspace sync` when the store is reachable.\n"))
      << started.out;
  EXPECT_GE(took, std::chrono::seconds(10));
  // The wait is ten seconds; the rest is the process start and the project's reads, which
  // take seconds of their own in an instrumented build on a loaded machine. The lock is held
  // to the end, so an unbounded wait would never return.
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace

// Credentials through the program: read from standard input, never echoed,
// kept owner-only; an empty secret is refused and the stored file kept.
TEST_F(KivWorkspace, CredentialsAreStoredFromStandardInputAndNeverShown) {
  const fs::path file = at("a/.kiv/workspace-credentials.json");
  auto set_from_stdin = [&](const std::string& json, bool as_json) {
    const std::string line = "printf '%s' '" + json + "' | '" + std::string(KIV_BINARY) + "' --project '" +
                             at("a").string() + "'" + (as_json ? " --json" : "") +
                             " workspace credential set --stdin";
    return kiv_e2e::run_program("/bin/sh", {"-c", line});
  };
  const ProcessRun none = kiv("a", {"workspace", "credential", "status"});
  ASSERT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "Workspace credentials: none at " + file.string() +
                          " (run `kiv workspace credential set --stdin`)\n");

  const ProcessRun stored =
      set_from_stdin(R"({"access_key":"AKIDEXAMPLE","secret_key":"s3cr3tValue","x":1})", false);
  ASSERT_EQ(stored.exit, 0) << stored.err;
  EXPECT_EQ(stored.out, "Workspace credentials stored: " + file.string() +
                            "\n  Nothing was echoed; inspect with `kiv workspace credential status`.\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string kept = slurp(file);

  const ProcessRun empty = set_from_stdin(R"({"access_key":"AKIDEXAMPLE","secret_key":""})", true);
  EXPECT_EQ(empty.exit, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("credentials require secret_key"), std::string::npos) << empty.err;
  EXPECT_EQ(slurp(file), kept);

  const ProcessRun status = kiv("a", {"workspace", "credential", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(status.out, "Workspace credentials: " + file.string() +
                            "\n  access_key    present\n  secret_key    present\n  session_token absent\n"
                            "  file mode     0600\n");
  const ProcessRun json = kiv("a", {"--json", "workspace", "credential", "status"});
  EXPECT_TRUE(json.out.starts_with("{\n  \"path\": ")) << json.out;
  for (const ProcessRun* run : {&none, &stored, &empty, &status, &json}) {
    EXPECT_EQ(run->out.find("s3cr3tValue"), std::string::npos);
    EXPECT_EQ(run->err.find("s3cr3tValue"), std::string::npos);
  }

  const ProcessRun cleared = kiv("a", {"workspace", "credential", "clear"});
  EXPECT_EQ(cleared.out, "Workspace credentials removed: " + file.string() + "\n");
  EXPECT_EQ(kiv("a", {"workspace", "credential", "clear"}).out, "Workspace credentials: nothing to remove\n");
  const ProcessRun neither = kiv("a", {"workspace", "credential", "set"});
  EXPECT_EQ(neither.exit, 1);
  EXPECT_NE(neither.err.find("credential set reads from --input <path> or --stdin"), std::string::npos);
}

// An S3 endpoint that accepts the connection and never answers: the session
// starts after the ten-second wait all the same.
TEST_F(KivWorkspace, AStoreThatAcceptsAndNeverAnswersLeavesTheSessionToStartAfterTenSeconds) {
  // Nothing ever reads or answers.
  const LoopbackListener listener;
  use_s3_store(listener.port());

  const std::vector<std::string> line = session_start_line();
  const auto began = std::chrono::steady_clock::now();
  const ProcessRun started = kiv("p", line);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_TRUE(
      started.out.ends_with("\nWorkspace exchange was still answering after 10s and has been left for "
                            "later; the session continues. "
                            "Run `kiv workspace sync` when the store is reachable.\n"))
      << started.out;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(11));
}

// Without remote_workspace.toml the first command says which file it wants
// and what the file holds; every subcommand's help lists --config.
TEST_F(KivWorkspace, AFirstRunWithoutAConfigurationIsToldWhatTheFileHolds) {
  const ProcessRun missing = kiv("p", {"workspace", "status"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");
  const std::string file = at("p/remote_workspace.toml").string();
  EXPECT_TRUE(missing.err.starts_with("SourceUnavailable: source unavailable: workspace config " + file +
                                      ": No such file or directory"))
      << missing.err;
  for (const char* part :
       {"[project] key = ", "host = ", "track = ", "[store] path = ", "endpoint and bucket", "--config"})
    EXPECT_NE(missing.err.find(part), std::string::npos) << part << " in " << missing.err;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"workspace", "publish", "--help"},
                                                {"workspace", "sync", "--help"},
                                                {"workspace", "handoff", "push", "--help"}}) {
    const ProcessRun help = kiv("p", words);
    EXPECT_NE(help.out.find("--config <CONFIG>"), std::string::npos) << help.out;
  }
}

// A publish after a peer's, without a sync, touches nothing this machine
// changed: it says the other side moved and that a sync comes first.
TEST_F(KivWorkspace, APublishBehindAPeerSaysToSyncFirst) {
  write_file(at("a/notes/a.md"), "v1");
  ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
  ASSERT_EQ(kiv("b", {"workspace", "sync"}).exit, 0);
  write_file(at("a/notes/a.md"), "v2");
  ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
  const ProcessRun status = kiv("b", {"workspace", "status"});
  EXPECT_NE(status.out.find("remote_ahead"), std::string::npos) << status.out;

  const ProcessRun behind = kiv("b", {"workspace", "publish"});
  EXPECT_EQ(behind.exit, 1);
  EXPECT_EQ(behind.err,
            "SourceStale: source is stale: 1 tracked file(s) changed only on the other side; run `kiv "
            "workspace sync` first: notes/a.md\n");
  ASSERT_EQ(kiv("b", {"workspace", "sync"}).exit, 0);
  EXPECT_EQ(slurp(at("b/notes/a.md")), "v2");
  EXPECT_EQ(kiv("b", {"workspace", "publish"}).exit, 0);
}

// One hand-off object no machine can take stops no machine's pull or sync;
// a hand-off is sent only from inside the project and free of secrets.
TEST_F(KivWorkspace, HandoffsThatCannotTravelAreSkippedOrRefused) {
  write_file(at("shared/projects/k/handoffs/%2E%2E%2F%2E%2E/x.json"), "{}");
  write_file(at("a/out/n.json"), "{\"summary\": \"done\"}");
  ASSERT_EQ(kiv("a", {"workspace", "handoff", "push", "--file", "out/n.json", "--name", "n"}).exit, 0);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"workspace", "sync"}, {"workspace", "handoff", "pull", "--outdir", "in"}}) {
    const ProcessRun pulled = kiv("b", words);
    EXPECT_EQ(pulled.exit, 0) << pulled.err;
    EXPECT_NE(pulled.out.find("handoff skipped, no machine can take it: "
                              "projects/k/handoffs/%2E%2E%2F%2E%2E/x.json: rule violation: workspace name "
                              "\"../..\" is not a single path component"),
              std::string::npos)
        << pulled.out;
  }
  // The sync took the good one; the pull after it had nothing new.
  EXPECT_EQ(slurp(at("b/infra/handoffs/a/n.json")), "{\"summary\": \"done\"}");

  const ProcessRun passwd =
      kiv("a", {"workspace", "handoff", "push", "--file", "/etc/passwd", "--name", "p"});
  EXPECT_EQ(passwd.exit, 1);
  EXPECT_TRUE(
      passwd.err.starts_with("RuleViolation: rule violation: handoff file /etc/passwd is outside the "
                             "project root "))
      << passwd.err;
  write_file(at("a/out/key.json"), "{\"token\": \"ghp_" + std::string(36, 'a') + "\"}");
  const ProcessRun secret =
      kiv("a", {"workspace", "handoff", "push", "--file", "out/key.json", "--name", "k"});
  EXPECT_EQ(secret.exit, 1);
  EXPECT_NE(secret.err.find("sensitive content is not accepted"), std::string::npos) << secret.err;
  EXPECT_EQ(secret.err.find("ghp_"), std::string::npos) << secret.err;
  EXPECT_FALSE(fs::exists(at("shared/projects/k/handoffs/a/p.json")));
  EXPECT_FALSE(fs::exists(at("shared/projects/k/handoffs/a/k.json")));
}

// A FIFO or a device named as the credentials input ends the command at once
// instead of holding it or reading without end.
TEST_F(KivWorkspace, CredentialInputThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(at("a/fifo").c_str(), 0600), 0);
  for (const std::string& input : {at("a/fifo").string(), std::string("/dev/zero")}) {
    const ProcessRun set =
        kiv_e2e::run_program("/usr/bin/timeout", {"10", KIV_BINARY, "--project", at("a").string(),
                                                  "workspace", "credential", "set", "--input", input});
    EXPECT_EQ(set.exit, 1) << input;
    EXPECT_EQ(set.err, "InvalidInput: invalid input: credential input must be a regular JSON file\n")
        << input;
  }
  EXPECT_FALSE(fs::exists(at("a/.kiv/workspace-credentials.json")));
}

// An S3 refusal is summed up by the error document's Code and Message, not
// by the XML declaration it begins with.
TEST_F(KivWorkspace, AnS3RefusalShowsItsCodeAndMessage) {
  const LoopbackListener listener;
  // Answers every request on one connection with the refusal a store sends for a wrong key.
  std::thread server([&listener] {
    const int connection = ::accept(listener.fd(), nullptr, nullptr);
    if (connection < 0) return;
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access "
        "Denied</Message><RequestId>R1</RequestId></Error>\n";
    const std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    char buffer[8192];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    (void)!::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  use_s3_store(listener.port());
  const ProcessRun status = kiv("p", {"workspace", "status"});
  // Ends a wait for a connection that never came.
  ::shutdown(listener.fd(), SHUT_RDWR);
  server.join();
  EXPECT_EQ(status.exit, 1);
  EXPECT_EQ(
      status.err,
      "SourceUnavailable: source unavailable: workspace store refused GET projects/k/manifest.json: HTTP "
      "403 AccessDenied: Access Denied\n");
}

}  // namespace workspace_e2e
