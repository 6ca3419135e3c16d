/*
 * Checks open_store alone, by its error texts and the store it returns, and end to end, with
 * machines that publish and sync through a test S3 server. The OpenStore tests need no server,
 * since opening sends no request. The OpenStoreAgainstFront tests start one, are skipped when its
 * node tools are not installed, and run the machines in forked processes that exchange files
 * through the store.
 */
#include "workspace/exchange/open_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "workspace/credentials/workspace_credentials.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/sync.hpp"
#include "workspace/testing/s3_front.hpp"
#include "workspace/testing/scoped_environment.hpp"
#include "workspace/testing/store_race.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

constexpr std::string_view kNoCredentials =
    "no workspace credentials: run `kiv workspace credential set --stdin`, or set KIV_WORKSPACE_ACCESS_KEY "
    "and "
    "KIV_WORKSPACE_SECRET_KEY";

class OpenStore : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Keys set in the shell that runs the tests would otherwise be found when credentials are
    // resolved and change the outcomes.
    env_.clear_credentials();
    machine_ = testing::make_machine(dir_.path(), "a", dir_.path() / "shared");
  }
  // Starts from the local machine's configuration and clears store.path, so that only the S3
  // settings and credentials_path matter. Nothing has to listen at the endpoint, because opening
  // sends no request.
  config::WorkspaceConfig s3_config() const {
    config::WorkspaceConfig config = machine_.config;
    config.store.backend = "s3";
    config.store.endpoint = "http://127.0.0.1:9";
    config.store.bucket = "bkt";
    config.store.path.reset();
    return config;
  }
  void write_credentials(std::string_view bytes) const {
    std::filesystem::create_directories(machine_.config.credentials_path.parent_path());
    std::ofstream(machine_.config.credentials_path, std::ios::binary) << bytes;
  }

  testing::ScopedEnvironment env_;
  testing::Machine machine_;
};

TEST_F(OpenStore, BackendNamesCompareExactly) {
  // Names that differ from a valid one only by case or a trailing space are refused, not
  // normalised.
  for (std::string name : {"S3", "Local", "", "s3 "}) {
    config::WorkspaceConfig config = s3_config();
    config.store.backend = name;
    auto store = open_store(config);
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(store.error().text, "workspace store.backend must be s3 or local, not " + name);
  }
}

TEST_F(OpenStore, LocalRootIsCreatedWithItsParents) {
  config::WorkspaceConfig config = machine_.config;
  config.store.path = dir_.path() / "deep" / "er" / "store";
  // The second round opens a folder that already exists, which must succeed as well.
  for (int twice = 0; twice < 2; ++twice) {
    auto store = open_store(config);
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ((*store)->describe(), "local " + config.store.path->string());
    EXPECT_EQ((*store)->request_count(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(*config.store.path));
  config.store.path.reset();
  auto unset = open_store(config);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text, "a local workspace needs store.path");
}

TEST_F(OpenStore, S3CredentialsComeFromTheFileFirst) {
  auto none = open_store(s3_config());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kNoCredentials);
  env_.set("KIV_WORKSPACE_ACCESS_KEY", "");
  env_.set("KIV_WORKSPACE_SECRET_KEY", "");
  EXPECT_EQ(open_store(s3_config()).error().text, kNoCredentials);

  env_.set("KIV_WORKSPACE_ACCESS_KEY", "env-ak");
  env_.set("KIV_WORKSPACE_SECRET_KEY", "env-sk");
  write_credentials(R"({"access_key":"file-ak","secret_key":""})");
  auto from_env = open_store(s3_config());
  ASSERT_TRUE(from_env) << from_env.error().text;
  EXPECT_EQ((*from_env)->describe(), "s3 127.0.0.1:9");
  EXPECT_EQ((*from_env)->request_count(), 0u);

  // Both environment keys are still set, so this shows that a file that does not parse is an error
  // of its own and is not passed over in their favour.
  write_credentials("not json");
  auto broken = open_store(s3_config());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_TRUE(broken.error().text.starts_with("workspace credentials " +
                                              machine_.config.credentials_path.string() + ": "))
      << broken.error().text;
}

// Machines as separate processes exchanging through the signature-checking front.
class OpenStoreAgainstFront : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    if (!testing::s3_node_tools()) GTEST_SKIP() << "node and tests/workspace_s3/node_modules are needed";
    TempFolderTest::SetUp();
    front_ = testing::S3Front::start();
    ASSERT_TRUE(front_) << "the S3 test front did not start";
    env_.clear_credentials();
  }
  // Machines made here share one bucket and prefix and so see the same objects; they differ in
  // host and local paths. The keys go into the credentials file, since SetUp cleared them from the
  // environment.
  testing::Machine s3_machine(const std::string& host, std::vector<std::string> track = {"notes"}) const {
    testing::Machine machine =
        testing::make_machine(dir_.path(), host, dir_.path() / "unused", std::move(track));
    config::StoreConfig& store = machine.config.store;
    store.backend = "s3";
    store.endpoint = front_->endpoint();
    store.bucket = std::string(testing::kFrontBucket);
    store.region = "us-east-1";
    store.prefix = "team";
    store.path.reset();
    EXPECT_TRUE(credentials::store(
        machine.config.credentials_path,
        {std::string(testing::kFrontAccessKey), std::string(testing::kFrontSecretKey), std::nullopt}));
    return machine;
  }
  // Runs `work` in a child process; its exit code.
  static int in_child(const std::function<int()>& work) {
    pid_t pid = ::fork();
    // _exit ends the child at once, so it runs neither the rest of the test nor the exit handlers
    // copied from the parent.
    if (pid == 0) ::_exit(work());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, such as 139 for signal 11, so
    // it cannot be taken for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static state::ExchangeContext open_machine(const testing::Machine& machine) {
    auto store = open_store(machine.config);
    if (!store) throw std::runtime_error(store.error().text);
    return machine.open_with(std::move(*store));
  }

  testing::ScopedEnvironment env_;
  std::optional<testing::S3Front> front_;
};

TEST_F(OpenStoreAgainstFront, PublishOnOneMachineSyncOnAnother) {
  testing::Machine a = s3_machine("a");
  testing::Machine b = s3_machine("b");
  a.write("notes/one.md", "first");
  // The subfolder and the space check that such a path survives the encoding and signing of
  // requests.
  a.write("notes/sub/two words.md", "second");
  int published = in_child([&] {
    // Opened inside the child, so that each process has a store of its own. Exit code 10 stands
    // for an error, 11 for a report that is not as expected.
    auto context = open_machine(a);
    auto report = publish(context);
    if (!report) return 10;
    return report->pushed.size() == 2 && report->commit_mode == "cas" ? 0 : 11;
  });
  ASSERT_EQ(published, 0);
  int synced = in_child([&] {
    auto context = open_machine(b);
    auto report = sync(context, b.root / "handoffs");
    if (!report) return 10;
    return report->pulled.size() == 2 && report->index_source == "manifest" ? 0 : 11;
  });
  ASSERT_EQ(synced, 0);
  EXPECT_EQ(b.read("notes/one.md"), "first");
  EXPECT_EQ(b.read("notes/sub/two words.md"), "second");
  // What the exchange keeps per machine names no credential.
  for (const testing::Machine* m : {&a, &b}) {
    // Finding the path first proves that the state was written; without that, the two searches for
    // keys would also pass on an empty file.
    std::string state = m->read(".kiv/workspace.json");
    EXPECT_NE(state.find("notes/one.md"), std::string::npos);
    EXPECT_EQ(state.find(testing::kFrontSecretKey), std::string::npos);
    EXPECT_EQ(state.find(testing::kFrontAccessKey), std::string::npos);
  }
}

// Two processes commit one manifest by If-Match on the same ETag, round after
// round: the front lets exactly one of them win each round.
TEST_F(OpenStoreAgainstFront, ProcessesRacingOnTheManifestHaveOneWinnerARound) {
  const char* env = std::getenv("KIV_WORKSPACE_RACE_ROUNDS");
  // The variable shortens or lengthens the run; text that is not a number makes atoi give 0
  // rounds.
  const int rounds = env ? std::atoi(env) : 100;
  testing::Machine machine = s3_machine("race");
  auto store = open_store(machine.config);
  ASSERT_TRUE(store) << store.error().text;
  testing::race_if_match_between_processes(
      **store,
      [&]() -> std::unique_ptr<backend::WorkspaceStore> {
        // Each call opens a fresh store instead of sharing the one above; null tells that opening
        // failed.
        auto own = open_store(machine.config);
        return own ? std::move(*own) : nullptr;
      },
      "projects/k/manifest.json", rounds);
}

}  // namespace
}  // namespace kiv::workspace::exchange
