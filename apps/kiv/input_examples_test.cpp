// The examples of docs/INPUTS.md, each read by the reader its command uses:
// a change to an input record that the page does not follow fails here.
#include "kiv/testing/input_examples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/completion/completion_records.hpp"
#include "core/execution/external_report.hpp"
#include "kiv/branch/branch_handlers.hpp"
#include "kiv/record/record_handlers.hpp"
#include "kiv/testing/project_folder.hpp"
#include "runtime/batch/batch_records.hpp"
#include "runtime/compaction/observe_request.hpp"
#include "runtime/document/document_records.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/organization_change/organization_records.hpp"
#include "runtime/work_create/creation_records.hpp"
#include "workspace/credentials/workspace_credentials.hpp"

namespace kiv::cli {
namespace {

// Reduces a typed read to success or failure: the value read is dropped, and only the reader's
// error is kept for the test to display.
template <class T>
core::Status read_as(const std::string& text) {
  auto read = core::codec::read_text<T>(text);
  if (!read) return core::fail(std::move(read.error()));
  return {};
}

// Checks both directions: each listed command has an example its reader accepts, and each example
// on the page belongs to a listed command.
TEST(InputExamples, EachCommandsExampleIsReadByItsCommand) {
  const testing::ProjectFolder folder;
  // Some readers take a path instead of text. Each call overwrites the same example.json, which
  // works because the readers run one after another. The folder and this lambda are captured by
  // reference, so they must be declared before the table and outlive it.
  const auto through_file = [&](const std::string& text) {
    folder.write("example.json", text);
    return folder.root() / "example.json";
  };
  // The keys must equal the page's example names exactly, suffixes included: "kiv document change
  // --input" and the same name with "(replace)" are two entries that share one reader.
  const std::map<std::string, std::function<core::Status(const std::string&)>> readers = {
      {"kiv work create --input", read_as<runtime::work_create::CreateWorkInput>},
      {"kiv work complete --input", read_as<core::completion::CompletionInput>},
      {"kiv work prepare-completion --report", read_as<core::completion::CompletionReport>},
      {"kiv work manage --input", read_as<runtime::management::ManageWorkRequest>},
      {"kiv evidence add --input",
       [&](const std::string& text) -> core::Status {
         // Answers every lookup with a successful "no branch", so reading the draft cannot fail on
         // account of the resolver.
         const BranchResolver no_branch = [](const std::string&) -> core::Result<std::optional<std::string>> {
           return std::optional<std::string>();
         };
         KIV_TRY(read_evidence_draft(through_file(text), folder.root() / ".kiv" / "state.db", std::nullopt,
                                     no_branch));
         return {};
       }},
      {"kiv document change --input", read_as<runtime::document::DocumentRequest>},
      {"kiv document change --input (replace)", read_as<runtime::document::DocumentRequest>},
      {"kiv batch change --input", read_as<runtime::batch::BatchRequest>},
      {"kiv host save --input", read_as<runtime::host_save::HostSaveRequest>},
      {"kiv organization show --mapping", read_as<std::map<std::string, std::string>>},
      {"kiv organization change --input", read_as<runtime::organization_change::OrganizationChange>},
      {"kiv branch close --input",
       [&](const std::string& text) -> core::Status {
         // Only a failure matters here; the value read is discarded.
         KIV_TRY(read_close_input(through_file(text), folder.root() / ".kiv" / "state.db"));
         return {};
       }},
      {"kiv execution report --input",
       [](const std::string& text) -> core::Status {
         KIV_TRY(core::execution::read_external_execution_report(text));
         return {};
       }},
      {"kiv session compaction observe --input",
       [](const std::string& text) -> core::Status {
         KIV_TRY(runtime::compaction::compaction_request_from_input(text));
         return {};
       }},
      {"kiv workspace credential set --input", read_as<workspace::credentials::Credentials>},
  };
  const auto examples = testing::input_examples(std::filesystem::path(KIV_SOURCE_DIR) / "docs" / "INPUTS.md");
  for (const auto& [command, read] : readers) {
    const auto example = examples.find(command);
    // A missing example is recorded without ending the test, and the loop moves on before the end
    // iterator could be dereferenced. One run thus reports all missing examples.
    if (example == examples.end()) {
      ADD_FAILURE() << "docs/INPUTS.md has no example of " << command;
      continue;
    }
    const core::Status status = read(example->second);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful status.
    EXPECT_TRUE(status) << command << ": " << status.error().display();
  }
  // The reverse check: an example added to the page without an entry in the table above fails
  // here.
  for (const auto& [command, text] : examples)
    EXPECT_TRUE(readers.contains(command)) << "an example no reader checks: " << command;
}

}  // namespace
}  // namespace kiv::cli
