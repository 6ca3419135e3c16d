// A real project for the batch tests: a primary ledger (B depends on A), a
// supporting ledger the batches only observe, and three decision documents,
// refreshed into the store; helpers build requests over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/testing/store_project.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/testing/application_project.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {

// Sets up a project whose sources are indexed before each test body, and turns short calls into
// batch requests against it. SetUp() writes the sources and manifest, then refresh() indexes them
// and sets the project_id that the store lookups use. The change builders ask the store for a
// source's id and fingerprint when they are called, so a change is tied to the content last
// indexed. preview() and accept() go through the same batch call, accept() passing back the
// fingerprint and revision that the preview reported.
inline constexpr std::string_view kBatchManifest =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"supporting\"\npath = \"other.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n";
inline constexpr std::string_view kBatchLedger =
    "work_items:\n  - {id: A, title: A, status: ready}\n  - {id: B, title: B, status: ready, depends_on: "
    "[A]}\n";
inline constexpr std::string_view kObservedLedger = "work_items:\n  - {id: O, title: O, status: ready}\n";

// Only the rationale paragraph depends on `body`, so two texts with the same number and status
// differ there alone. For n = 1 the id is ADR-1, without the zero padding of the file name
// 0001.md.
inline std::string decision_text(int n, std::string_view status, std::string_view body = "It is small.") {
  return "---\nid: ADR-" + std::to_string(n) + "\ntitle: Choice " + std::to_string(n) +
         "\nstatus: " + std::string(status) + "\n---\n# Choice " + std::to_string(n) +
         "\n\n## Rationale\n\n" + std::string(body) + "\n";
}

class BatchProject : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("work.yaml", kBatchLedger);
    project.write("other.yaml", kObservedLedger);
    // The fixed "000" prefix gives four digits only while n has one digit: 1 to 3 become 0001.md
    // to 0003.md.
    for (int n = 1; n <= 3; ++n)
      project.write("adr/000" + std::to_string(n) + ".md", decision_text(n, "accepted"));
    // The manifest must be on disk before refresh(), which loads it from the project root.
    project.write_manifest(kBatchManifest);
    refresh();
  }

  // A failed assertion leaves only this method and keeps the earlier project_id. During SetUp() it
  // is still fatal, so the test body does not run.
  void refresh() {
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok);
    project_id = summary->project_id;
  }

  uint64_t revision() {
    // Needs the project_id of a successful refresh(), because the found project is dereferenced at
    // once.
    return store::sources::find_project_by_id(project.store, project_id)->project_revision;
  }

  // The active source whose locator ends with `/<relative>`.
  store::records::Source source(std::string_view relative) {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    EXPECT_TRUE(sources);
    // The added slash makes the match start at a whole path component: "work.yaml" matches
    // ".../work.yaml" but not ".../homework.yaml". The first match wins.
    for (const auto& s : *sources)
      if (s.locator.ends_with("/" + std::string(relative))) return s;
    // The failure is not fatal, so the caller goes on with an empty source.
    ADD_FAILURE() << "no source " << relative;
    return {};
  }

  // The text replaces the whole document, front matter included, so pass a complete one such as
  // decision_text() returns.
  batch::RelatedChange document_edit(std::string_view relative, std::string text) {
    const auto s = source(relative);
    return {batch::RelatedChange::Document{
        s.id, s.fingerprint, {document::DocumentEdit::Replace{std::move(text)}}}};
  }
  batch::RelatedChange ledger_change(std::vector<source::ledger_batch::LedgerBatchOperation> operations) {
    const auto s = source("work.yaml");
    return {batch::RelatedChange::Ledger{s.id, s.fingerprint, std::move(operations)}};
  }
  // The operation names the title alone; an item's status and dependencies are not part of it.
  static source::ledger_batch::LedgerBatchOperation set_title(std::string target, std::string title) {
    return {source::ledger_batch::FieldsOperation{.target = std::move(target),
                                                  .fields = core::Json{{"title", std::move(title)}}}};
  }

  // Requests built with the defaults share the key "batch-1"; pass another key where a test needs
  // distinct ones.
  static batch::BatchRequest request(std::vector<batch::RelatedChange> changes, std::string key = "batch-1",
                                     std::string reason = "Tidy the records") {
    return {.version = 1,
            .request_key = std::move(key),
            .actor = {.host = "kiv-cli", .subject = "tester", .origin = core::HostEditOrigin::Human},
            .reason = std::move(reason),
            .change = {batch::BatchChange::Related{std::move(changes)}}};
  }

  // The three-file batch: a ledger edit and two document edits.
  batch::BatchRequest three_files(std::string key = "batch-1") {
    // other.yaml and adr/0003.md are left out of the changes. Both document edits keep title and
    // status and alter only the rationale.
    return request({ledger_change({set_title("A", "A renamed")}),
                    document_edit("adr/0001.md", decision_text(1, "accepted", "It is smaller.")),
                    document_edit("adr/0002.md", decision_text(2, "accepted", "It is quicker."))},
                   std::move(key));
  }

  core::Result<batch::BatchResponse> preview(const batch::BatchRequest& request) {
    return batch::preview_or_apply_batch(project.store, project.root(), request, false, std::nullopt,
                                         std::nullopt);
  }
  // `previewed` must be the JSON of a preview, holding preview.fingerprint and project_revision;
  // the batch is applied against those two values, not against ones looked up again here.
  core::Result<batch::BatchResponse> accept(const batch::BatchRequest& request, const core::Json& previewed) {
    return batch::preview_or_apply_batch(project.store, project.root(), request, true,
                                         previewed["preview"]["fingerprint"].get<std::string>(),
                                         previewed["project_revision"].get<uint64_t>());
  }

  std::vector<std::string> intents() const {
    std::vector<std::string> names;
    const auto area = project.root() / ".kiv" / "mutations";
    // Without this check the iterator below would throw for a project that has no mutations folder
    // yet.
    if (!std::filesystem::exists(area)) return names;
    // Directory order is unspecified, so sort the names before comparing more than one.
    for (const auto& entry : std::filesystem::directory_iterator(area))
      if (entry.path().extension() == ".intent") names.push_back(entry.path().filename().string());
    return names;
  }

  context::testing::StoreProject project;
  // Empty until refresh() has succeeded.
  std::string project_id;
};

}  // namespace kiv::runtime::testing
