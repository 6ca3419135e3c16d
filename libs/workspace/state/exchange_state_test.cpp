/*
 * Pins how a machine's exchange state is loaded, saved and refused. Each test starts in a new
 * temporary folder with one machine, puts a state file there by hand where the case needs one, and
 * goes through load_state, which gives either a context with the parsed record or an error with a
 * kind and a text. save_state writes the record back, and its output is compared byte for byte. A
 * context that is still alive makes a second load fail, so its lifetime matters as much as its
 * content.
 */
#include "workspace/state/exchange_state.hpp"

#include <gtest/gtest.h>

#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::state {
namespace {

using testing::read_file;
using testing::write_file;

class ExchangeState : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base creates dir_, from which the machine's paths are built, so it has to run first.
    TempFolderTest::SetUp();
    machine_ = testing::make_machine(dir_.path(), "a", dir_.path() / "shared");
  }
  core::Result<ExchangeContext> load() const {
    return load_state(machine_.config,
                      std::make_unique<backend::LocalDirectoryStore>(dir_.path() / "shared"));
  }
  const std::filesystem::path& state_path() const { return machine_.config.state_path; }

  testing::Machine machine_;
};

TEST_F(ExchangeState, ANewRecordIsWrittenOnlyBySaving) {
  auto context = load();
  ASSERT_TRUE(context) << context.error().text;
  // With no state file yet, load answers with an empty record at schema 1 instead of an error, and
  // leaves the disk as it was.
  EXPECT_EQ(context->state.schema, 1u);
  EXPECT_TRUE(context->state.files.empty());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  ASSERT_TRUE(save_state(*context));
  EXPECT_EQ(read_file(state_path()), "{\n  \"schema\": 1,\n  \"files\": {},\n  \"handoffs\": {}\n}");
}

TEST_F(ExchangeState, RoundTripsKeepsSchemaAndDropsUnknownKeys) {
  write_file(
      state_path(),
      R"({"schema": 7, "extra": [1], "files": {"b": {"base_sha": "x", "synced_at": null}, )"
      R"("a": {"base_sha": "y", "synced_at": 5, "more": 1}}, "handoffs": {"h": {}, "g": {"etag": "e", "pulled_at": 3}}})");
  {
    auto context = load();
    ASSERT_TRUE(context) << context.error().text;
    EXPECT_EQ(context->state.schema, 7u);
    EXPECT_FALSE(context->state.files.at("b").synced_at);
    ASSERT_TRUE(save_state(*context));
  }
  // Entries come back sorted by name although the input had b before a and h before g. The unknown
  // "extra" and "more" are gone, b's null synced_at is left out rather than written as null, and
  // h, which has no fields, stays as {}.
  EXPECT_EQ(read_file(state_path()),
            "{\n  \"schema\": 7,\n  \"files\": {\n    \"a\": {\n      \"base_sha\": \"y\",\n      "
            "\"synced_at\": 5\n"
            "    },\n    \"b\": {\n      \"base_sha\": \"x\"\n    }\n  },\n  \"handoffs\": {\n    \"g\": {\n"
            "      \"etag\": \"e\",\n      \"pulled_at\": 3\n    },\n    \"h\": {}\n  }\n}");
}

TEST_F(ExchangeState, RefusesUnreadableFiles) {
  // In order: handoffs missing, a schema that is no integer, a key given twice, a file entry
  // without base_sha, and text after the closing brace.
  for (std::string text : {R"({"schema": 1, "files": {}})", R"({"schema": 1.5, "files": {}, "handoffs": {}})",
                           R"({"schema": 1, "schema": 1, "files": {}, "handoffs": {}})",
                           R"({"schema": 1, "files": {"a": {}}, "handoffs": {}})", "{} x"}) {
    write_file(state_path(), text);
    auto context = load();
    ASSERT_FALSE(context) << text;
    EXPECT_EQ(context.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_TRUE(
        context.error().text.starts_with("workspace state " + state_path().string() + " is not readable: "))
        << context.error().text;
  }
  std::filesystem::remove(state_path());
  // A folder at the state path is a failure to read, reported as Io and so told apart from the
  // InvalidInput of bad content.
  std::filesystem::create_directory(state_path());
  auto directory = load();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, core::ErrorKind::Io);
}

TEST_F(ExchangeState, ChecksTheProjectKeyBeforeReadingTheFile) {
  // Bad content makes load fail for accepted keys too, and the error text then shows which check
  // came first: "team-a1" gets as far as the file, "a b" stops at the key.
  write_file(state_path(), "not json");
  // A dot may stand inside a key, but keys of dashes alone or dots alone are refused, and 129
  // characters is one over the limit.
  struct Case {
    std::string key;
    bool accepted;
  } cases[] = {{"team-a1", true}, {"a.b", true},  {"Z", true},    {"a b", false},
               {"", false},       {"---", false}, {"...", false}, {std::string(129, 'a'), false}};
  for (const Case& c : cases) {
    machine_.config.project_key = c.key;
    auto context = load();
    ASSERT_FALSE(context);
    if (c.accepted) {
      EXPECT_TRUE(context.error().text.starts_with("workspace state")) << c.key;
    } else {
      EXPECT_EQ(context.error().text, "workspace project.key \"" + c.key +
                                          "\" must be 1..128 characters of letters, digits, '-' or '_'");
    }
  }
}

TEST_F(ExchangeState, OneExchangeAtATimePerMachine) {
  auto first = load();
  ASSERT_TRUE(first);
  auto second = load();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, core::ErrorKind::WorkspaceContended);
  // Assigning an error destroys the context held in first, and with it the hold on the workspace,
  // so the next load succeeds.
  first = core::fail(core::Error::storage("closed"));
  EXPECT_TRUE(load());
}

}  // namespace
}  // namespace kiv::workspace::state
