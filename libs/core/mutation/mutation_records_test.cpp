// The written forms of a mutation patch: which members are left out, and in
// which order the text forms place them.
#include "core/mutation/mutation_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace kiv::core::mutation {
namespace {

// Leaves both optional bindings unset, and also the source fingerprint and pointer, which the
// codec accepts although validate_request demands them.
MutationPatch patch() {
  MutationPatch p;
  p.version = 1;
  p.target.kind = EntityKind::WorkItem;
  p.target.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  p.target.meta.external_key = "W-1";
  p.target.meta.revision = 3;
  p.target.meta.source_ref.source_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  p.target.meta.source_ref.locator = "work.yaml";
  p.source_config = Json::object();
  p.intent = "retitle";
  p.changes = Json::object({{"title", "T"}});
  return p;
}

HostEditBinding host_edit() {
  return {1,
          "req-1",
          std::string(64, 'a'),
          {"codex", "alice", HostEditOrigin::AiAccepted},
          HostEditAction::Fields};
}

TEST(MutationPatchForms, AbsentActionAndHostEditAreLeftOutOfEveryForm) {
  const MutationPatch p = patch();
  // The target is written on its own and spliced in, so the expectation fixes the patch's own
  // members without depending on how `meta` is spelled.
  const std::string target = codec::to_text(p.target);
  EXPECT_EQ(codec::to_text(p), R"({"version":1,"target":)" + target +
                                   R"(,"source_config":{},"intent":"retitle","changes":{"title":"T"}})");
  const std::string pretty = codec::to_pretty_text(p);
  // Only the tail is compared, because the target comes before it. An empty object stays `{}` on
  // one line, while a filled one is indented by two spaces a level.
  EXPECT_TRUE(
      pretty.ends_with("  \"source_config\": {},\n  \"intent\": \"retitle\",\n  \"changes\": {\n"
                       "    \"title\": \"T\"\n  }\n}"))
      << pretty;
  EXPECT_EQ(pretty.find("work_action"), std::string::npos);
  EXPECT_EQ(pretty.find("host_edit"), std::string::npos);
  Json value = codec::to_json(p);
  EXPECT_FALSE(value.contains("work_action"));
  EXPECT_FALSE(value.contains("host_edit"));
  // The five are the required members; a null placeholder for either binding would raise the
  // count.
  EXPECT_EQ(value.size(), 5u);
  // An omitted member must read back as an unset optional, or the patches would differ.
  EXPECT_EQ(*codec::read_text<MutationPatch>(codec::to_text(p)), p);
}

TEST(MutationPatchForms, HostEditFollowsWorkActionInTheTexts) {
  MutationPatch p = patch();
  // The empty last member is left out of the expected text below too, so omission also holds
  // inside the nested record.
  p.work_action =
      work_action::WorkActionBinding{WorkAction::Block, WorkStatus::Ready, WorkStatus::Blocked, std::nullopt};
  p.host_edit = host_edit();
  const std::string text = codec::to_text(p);
  EXPECT_TRUE(
      text.ends_with(R"("changes":{"title":"T"},"work_action":{"action":"block","from":"ready",)"
                     R"("to":"blocked"},"host_edit":{"version":1,"request_key":"req-1","request_hash":")" +
                     std::string(64, 'a') +
                     R"(","actor":{"host":"codex","subject":"alice","origin":"ai_accepted"},)"
                     R"("action":"fields"}})"))
      << text;
  const std::string pretty = codec::to_pretty_text(p);
  // The newline and two spaces pin both names to the top level. A missing `work_action` gives
  // npos, the largest position, and so fails the comparison.
  EXPECT_LT(pretty.find("\n  \"work_action\": {\n"), pretty.find("\n  \"host_edit\": {\n")) << pretty;
  EXPECT_EQ(*codec::read_text<MutationPatch>(text), p);

  // Only the host edit: the work action stays out, not null.
  p.work_action.reset();
  // Clearing the first optional must not disturb the second, so omission is decided for each
  // member by itself.
  EXPECT_EQ(codec::to_text(p).find("work_action"), std::string::npos);
  EXPECT_EQ(codec::to_pretty_text(p).find("work_action"), std::string::npos);
  EXPECT_FALSE(codec::to_json(p).contains("work_action"));
}

}  // namespace
}  // namespace kiv::core::mutation
