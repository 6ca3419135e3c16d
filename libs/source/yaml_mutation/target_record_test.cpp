#include "source/yaml_mutation/target_record.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/mutation/request.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/ledger_batch/ledger_batch.hpp"
#include "source/locator/file_url.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"
#include "source/yaml_create/work_creation.hpp"
#include "source/yaml_mutation/source_write.hpp"

namespace kiv::source::yaml_mutation {
namespace {

using core::EntityKind;
using core::ErrorKind;
using core::Json;
using core::mutation::MutationPatch;

constexpr const char* kTargetItemId = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
constexpr std::string_view kYaml =
    "goals:\n  - id: g\n    title: Ship\n    status: active\n"
    "work_items:\n  - id: a\n    name: Old\n    status: ready\n";
constexpr std::string_view kMarkdown =
    "# Tasks\n\n- [ ] Old <!-- kiv:id=\"a\" --> <!-- kiv:status=\"ready\" -->\n";

std::string error_text(const core::Result<Json>& result) {
  return result ? "no error: " + core::json::compact(*result) : result.error().text;
}

// A project with one registered ledger file whose row matches the manifest and the bytes.
class TargetRecordTest : public ::testing::Test {
 protected:
  void registered(std::string_view file, std::string_view adapter, std::string_view bytes,
                  std::string_view options = "") {
    dir_.write(".kiv/project.toml",
               "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"ledger\"\n"
               "role = \"primary\"\npath = \"" +
                   std::string(file) + "\"\nadapter = \"" + std::string(adapter) + "\"\n" +
                   std::string(options));
    dir_.write(file, bytes);
    auto manifest = manifest::load_manifest(dir_.path());
    ASSERT_TRUE(manifest) << manifest.error().display();
    source_ = store::records::Source{.id = testing::kSourceId,
                                     .project_id = testing::kProject,
                                     .domain = "ledger",
                                     .role = "primary",
                                     .locator = *locator::file_url_for_path(dir_.path() / file),
                                     .format = "yaml",
                                     .adapter = std::string(adapter),
                                     .revision = 3,
                                     .fingerprint = core::hash::sha256_fingerprint(bytes),
                                     .freshness = core::SourceFreshness::Fresh,
                                     .config = indexer::mapping_config(manifest->sources.front(), false)};
  }
  MutationPatch patch(EntityKind kind, std::string key, std::optional<std::string> pointer,
                      Json changes) const {
    MutationPatch p;
    p.version = 1;
    p.target.kind = kind;
    p.target.meta = {.id = kTargetItemId,
                     .external_key = std::move(key),
                     .revision = 1,
                     .source_ref = {.source_id = source_.id,
                                    .locator = source_.locator,
                                    .source_revision = source_.revision,
                                    .source_fingerprint = source_.fingerprint,
                                    .pointer = std::move(pointer)}};
    p.source_config = source_.config;
    p.intent = "edit";
    p.changes = std::move(changes);
    return p;
  }
  core::mutation::MutationProposal stored(const MutationPatch& p) const {
    return {core::codec::to_json(p), std::string(core::mutation::operation_name(p)), source_.id,
            source_.fingerprint, core::mutation::ProposalStatus::Ready};
  }
  core::Result<Json> read(const MutationPatch& p) const {
    return read_target_record(dir_.path(), source_, p, core::fixed_clock(1700000000000));
  }

  testing::ScratchDir dir_;
  store::records::Source source_;
};

TEST_F(TargetRecordTest, ReadsAWorkRecordInCanonicalNamesAndOtherRecordsAsWritten) {
  registered("ledger.yaml", "yaml-ledger-v1", kYaml, "options = { field_map = { title = \"name\" } }\n");
  auto item = read(patch(EntityKind::WorkItem, "a", "/work_items/0", Json{{"title", "New"}}));
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ((*item)["title"], "Old");
  EXPECT_FALSE(item->contains("name"));
  auto goal = read(patch(EntityKind::Goal, "g", "/goals/0", Json{{"title", "Ship it"}}));
  ASSERT_TRUE(goal) << goal.error().display();
  EXPECT_EQ(*goal, (Json{{"id", "g"}, {"title", "Ship"}, {"status", "active"}}));

  auto missing = read(patch(EntityKind::WorkItem, "a", "/work_items/5", Json{{"title", "New"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(missing.error().text, "exact YAML record is missing");
  EXPECT_EQ(error_text(read(patch(EntityKind::WorkItem, "a", std::nullopt, Json{{"title", "New"}}))),
            "proposal requires an exact indexed target, pointer, source fingerprint and configuration");

  dir_.write("ledger.yaml", std::string(kYaml) + "# edited\n");
  EXPECT_EQ(error_text(read(patch(EntityKind::WorkItem, "a", "/work_items/0", Json{{"title", "New"}}))),
            "proposal source bytes changed; create a new proposal from current facts");
}

TEST_F(TargetRecordTest, OnlyLedgersHaveTargetRecords) {
  registered("ledger.yaml", "yaml-workstream-ledger-v1", "workstreams: []\n");
  EXPECT_EQ(error_text(read(patch(EntityKind::WorkItem, "a", "/work_items/0", Json{{"title", "New"}}))),
            "completion requires a writable YAML ledger source");
}

TEST_F(TargetRecordTest, MarkdownRecordIsFoundByItsExplicitId) {
  registered("tasks.md", "markdown-ledger-v1", kMarkdown);
  auto item = read(patch(EntityKind::WorkItem, "a", markdown_records::work_item_pointer("a"),
                         Json{{"status", "in_progress"}}));
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ((*item)["title"], "Old");
  EXPECT_EQ((*item)["status"], "ready");
  auto other = read(patch(EntityKind::WorkItem, "b", markdown_records::work_item_pointer("b"),
                          Json{{"status", "in_progress"}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::MutationUnsupported);
}

TEST_F(TargetRecordTest, StoreRowsDriveThePreparersThroughTheCurrentMapping) {
  registered("ledger.yaml", "yaml-ledger-v1", kYaml, "options = { field_map = { title = \"name\" } }\n");
  std::map<projection::ObjectKey, std::string> ids{{{EntityKind::WorkItem, "a"}, kTargetItemId}};
  auto p = patch(EntityKind::WorkItem, "a", "/work_items/0", Json{{"title", "New"}});
  auto write = prepare_yaml_mutation(dir_.path().string(), source_, stored(p), ids);
  ASSERT_TRUE(write) << write.error().display();
  EXPECT_EQ(write->after.bytes,
            "goals:\n  - id: g\n    title: Ship\n    status: active\n"
            "work_items:\n  - id: a\n    name: New\n    status: ready\n");
  EXPECT_EQ(write->path, (dir_.path() / "ledger.yaml").string());

  p.source_config = Json::object();
  auto rebound = prepare_yaml_mutation(dir_.path().string(), source_, stored(p), ids);
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().text, "mutation source identity/configuration differs from its binding");

  auto created = yaml_create::create_work_record(dir_.path().string(), source_, "b", "Next", {});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(created->after.bytes.starts_with(kYaml));

  auto batch = ledger_batch::prepare_ledger_batch(
      dir_.path().string(), source_,
      {{ledger_batch::FieldsOperation{.target = "a", .fields = Json{{"title", "Newer"}}}}}, ids);
  ASSERT_TRUE(batch) << batch.error().display();
  EXPECT_EQ(batch->outcomes.front().status, "changed");

  dir_.write(".kiv/project.toml", "[project]\nname = \"kiv\"\n");
  EXPECT_FALSE(yaml_create::create_work_record(dir_.path().string(), source_, "b", "Next", {}));
}

}  // namespace
}  // namespace kiv::source::yaml_mutation
