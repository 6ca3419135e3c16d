/*
 * Runs the credential functions against real files in a temporary folder and checks exact bytes,
 * permission bits and error texts. The fixture supplies the path and raw file access, so a test
 * can plant content that store would refuse to write. The resolve test also changes the process
 * environment, which it does through a scoped helper after clearing the credential variables.
 */
#include "workspace/credentials/workspace_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/codec/record.hpp"
#include "workspace/testing/scoped_environment.hpp"
#include "workspace/testing/temp_folder_test.hpp"

namespace kiv::workspace::credentials {
namespace {

class WorkspaceCredentials : public testing::TempFolderTest {
 protected:
  // The .kiv folder is not made here; it appears when write or store first needs it, which lets a
  // test prove that nothing was created.
  std::filesystem::path file() const { return dir_.path() / ".kiv" / "workspace-credentials.json"; }
  void write(const std::filesystem::path& path, std::string_view bytes) const {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed at the end of this statement and the bytes are
    // there for the next call to read.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Masks off the file type so that the result compares directly with 0600u. The check inside is
  // an EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(WorkspaceCredentials, StoreRefusesEmptyKeysAndWritesNothing) {
  struct Case {
    Credentials credentials;
    std::string_view message;
  } cases[] = {
      {{"", "s", {}}, "credentials require access_key"},
      {{"a", "", {}}, "credentials require secret_key"},
      {{"", "", {}}, "credentials require access_key and secret_key"},
  };
  // Each message lists just the keys that are missing, joined by "and" when both are.
  for (const Case& c : cases) {
    auto stored = store(file(), c.credentials);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(stored.error().text, c.message);
  }
  // The folder is absent after all the cases, which shows that the key check comes before
  // create_directories.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".kiv"));
}

TEST_F(WorkspaceCredentials, StoreWritesThePrettyFormOwnerOnly) {
  // A temporary file an earlier run left readable by others is narrowed too.
  write(temporary_path(file()), "old");
  ::chmod(temporary_path(file()).c_str(), 0644);
  ASSERT_TRUE(store(file(), {"AK", "SK", std::nullopt}));
  // The comparison is byte for byte: two-space indent, no session_token member for an absent token
  // and no newline at the end.
  EXPECT_EQ(read(file()), "{\n  \"access_key\": \"AK\",\n  \"secret_key\": \"SK\"\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  // A finished store has renamed the temporary file, so its name is gone.
  EXPECT_FALSE(std::filesystem::exists(temporary_path(file())));
  EXPECT_EQ(temporary_path(file()).filename(), "workspace-credentials.json.tmp");

  // The second store goes over an existing file and must replace it whole, this time with the
  // token as a third member.
  ASSERT_TRUE(store(file(), {"AK", "SK", "TOKEN"}));
  EXPECT_EQ(read(file()),
            "{\n  \"access_key\": \"AK\",\n  \"secret_key\": \"SK\",\n  \"session_token\": \"TOKEN\"\n}");
  auto loaded = load(file());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->session_token, "TOKEN");
}

// A rename that fails leaves the old file alone and the temporary file owner-only.
TEST_F(WorkspaceCredentials, FailedRenameKeepsThePreviousFile) {
  // Puts a non-empty folder where the credentials file belongs, since a regular file cannot be
  // renamed over a folder. The steps before the rename still succeed.
  std::filesystem::create_directories(file() / "blocker");
  auto stored = store(file(), {"AK", "SK", std::nullopt});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, core::ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(file() / "blocker"));
  // The temporary file stays behind after the failed move and holds the keys, so its bits matter
  // as much as those of the final file.
  EXPECT_EQ(mode_of(temporary_path(file())), 0600u);
  EXPECT_EQ(stored.error().text.find("SK"), std::string::npos);
}

TEST_F(WorkspaceCredentials, LoadReadsTheFormAndNamesTheFileOnFaults) {
  // A file that does not exist is a success holding none; the outer result and the inner optional
  // are therefore checked apart.
  auto none = load(file());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A null token reads as absent, and the unknown member "extra" is passed over instead of failing
  // the parse.
  write(file(), R"({"access_key":"a","secret_key":"s","session_token":null,"extra":1})");
  auto read_back = load(file());
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ((*read_back)->access_key, "a");
  EXPECT_FALSE((*read_back)->session_token);
  struct Case {
    std::string_view bytes, reason;
  } cases[] = {
      {R"({"access_key":"a"})", "missing field `secret_key`"},
      {R"({"access_key":"a","access_key":"b","secret_key":"s"})", "duplicate field `access_key`"},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    write(file(), c.bytes);
    auto bad = load(file());
    ASSERT_FALSE(bad) << c.bytes;
    EXPECT_EQ(bad.error().kind, core::ErrorKind::InvalidInput);
    // The path comes first in each message, so a user can tell which file to mend; the parser's
    // own reason follows it.
    EXPECT_TRUE(bad.error().text.starts_with("workspace credentials " + file().string() + ": "))
        << bad.error().text;
    EXPECT_NE(bad.error().text.find(c.reason), std::string::npos) << bad.error().text;
  }
}

TEST_F(WorkspaceCredentials, StatusReportsPresenceOnly) {
  auto absent = credentials::status(file());
  ASSERT_TRUE(absent);
  // With no file there is no mode, and the member is left out of the text instead of being written
  // as null.
  EXPECT_EQ(
      core::codec::to_text(*absent),
      R"({"path":")" + file().string() +
          R"(","present":false,"complete":false,"access_key":false,"secret_key":false,"session_token":false})");
  // The flags are independent of each other: the last case has a token and a secret key but is not
  // complete, because that takes both keys. The first case does not parse, yet still counts as
  // present.
  struct Case {
    std::string_view bytes;
    bool complete, access, secret, token;
  } cases[] = {
      {"{oops", false, false, false, false},
      {R"({"access_key":"a","secret_key":"s"})", true, true, true, false},
      {R"({"access_key":"a","secret_key":"","session_token":""})", false, true, false, false},
      {R"({"access_key":"","secret_key":"s","session_token":"t"})", false, false, true, true},
  };
  for (const Case& c : cases) {
    write(file(), c.bytes);
    ::chmod(file().c_str(), 0600);
    // The bits were set explicitly just before, so the expected "0600" does not depend on the
    // umask of the test run.
    auto got = credentials::status(file());
    ASSERT_TRUE(got) << c.bytes;
    EXPECT_TRUE(got->present);
    EXPECT_EQ(got->complete, c.complete) << c.bytes;
    EXPECT_EQ(got->access_key, c.access) << c.bytes;
    EXPECT_EQ(got->secret_key, c.secret) << c.bytes;
    EXPECT_EQ(got->session_token, c.token) << c.bytes;
    EXPECT_EQ(got->mode, "0600");
  }
}

TEST_F(WorkspaceCredentials, ClearTwice) {
  ASSERT_TRUE(store(file(), {"a", "s", std::nullopt}));
  auto first = clear(file());
  // Clearing what is already gone succeeds and answers false, so callers can repeat it freely.
  auto second = clear(file());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
}

TEST_F(WorkspaceCredentials, ResolveTakesTheFileFirstAndNeverMixes) {
  testing::ScopedEnvironment env;
  env.clear_credentials();
  const std::string none =
      "no workspace credentials: run `kiv workspace credential set --stdin`, or set KIV_WORKSPACE_ACCESS_KEY "
      "and "
      "KIV_WORKSPACE_SECRET_KEY";
  auto missing = resolve(file());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, none);

  env.set("KIV_WORKSPACE_ACCESS_KEY", "env-ak");
  // One key alone is no source, and the error is the same as with nothing set.
  auto only_access = resolve(file());
  ASSERT_FALSE(only_access);
  EXPECT_EQ(only_access.error().text, none);
  env.set("KIV_WORKSPACE_SECRET_KEY", "");
  EXPECT_FALSE(resolve(file()));

  env.set("KIV_WORKSPACE_SECRET_KEY", "env-sk");
  env.set("KIV_WORKSPACE_SESSION_TOKEN", "env-token");
  // A file with an empty secret gives way to the environment's pair and token.
  write(file(), R"({"access_key":"file-ak","secret_key":"","session_token":"file-token"})");
  // All three values must come from the environment; seeing "file-token" here would mean that the
  // two sources had been mixed.
  auto from_env = resolve(file());
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key, "env-ak");
  EXPECT_EQ(from_env->secret_key, "env-sk");
  EXPECT_EQ(from_env->session_token, "env-token");

  // A complete file wins, with its own (absent) token.
  write(file(), R"({"access_key":"file-ak","secret_key":"file-sk"})");
  auto from_file = resolve(file());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->access_key, "file-ak");
  // The environment still holds a token at this point, and it must not be added to the file's
  // pair.
  EXPECT_FALSE(from_file->session_token);

  // A file that does not parse fails even though the environment is complete.
  write(file(), "{");
  auto broken = resolve(file());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("workspace credentials " + file().string() + ": "));
  // The failure must not carry the secret that is set in the environment.
  EXPECT_EQ(broken.error().text.find("env-sk"), std::string::npos);
}

}  // namespace
}  // namespace kiv::workspace::credentials
