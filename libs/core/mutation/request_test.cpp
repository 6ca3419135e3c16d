/*
 * Covers mutation requests from reading to acting: how the records read from JSON, which requests
 * validate_request accepts and how it words a refusal, what operation they are named, how a stored
 * proposal is checked against its binding, and when a claim is live. Many cases take good_request,
 * change one thing and compare the printed message, so the result shows the effect of that change.
 * Ordinary plays the same part for confirmations under a fixed clock; once its completion is
 * edited, set_changes must run before check.
 */
#include "core/mutation/request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/testing/json.hpp"
#include "core/testing/status.hpp"

namespace kiv::core::mutation {
namespace {

using core::testing::j;

// Seven characters of prefix and 64 digits make 71, the length that two cases below miss by one.
// It must stay above kMeta and kTarget, because these strings are initialised in the order of
// their definition.
const std::string kFingerprint = "sha256:" + std::string(64, 'a');
// Serves as input and as expected output, so its members stand in the order the codec writes them
// and `section_fingerprint` is spelled out as null.
const std::string kMeta =
    R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"W-1","revision":3,"source_ref":)"
    R"({"source_id":"01BX5ZZKBKACTAV9WEVGEMMVRZ","locator":"work.md","source_revision":2,)"
    R"("source_fingerprint":")" +
    kFingerprint + R"(","pointer":"/items/0","start_line":1,"end_line":4,"section_fingerprint":null}})";
const std::string kTarget = R"({"kind":"work_item","meta":)" + kMeta + "}";

// Valid as it stands, which the "good" case below confirms. The read result is dereferenced
// without a test, so this text must always fit the record.
MutationPatch good_request() {
  return *codec::read<MutationPatch>(j(R"({"version":1,"target":)" + kTarget +
                                       R"(,"source_config":{},"intent":"retitle","changes":{"title":"T"}})"));
}

// The request key and the actor equal those Ordinary puts into its completion. Changing them here
// alone would turn its accepted confirmation into a refusal.
HostEditBinding host_edit(HostEditAction action) {
  return {1, "req-1", std::string(64, 'a'), {"codex", "alice", HostEditOrigin::Human}, action};
}

using core::testing::message;

TEST(MutationRecords, ArrayAndObjectForms) {
  // The shortest array that reads: the five required members and nothing for the optional two.
  const std::string five = "[1," + kTarget + R"(,{},"i",{"title":"T"}])";
  auto a = codec::read<MutationPatch>(j(five));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->work_action);
  EXPECT_FALSE(a->host_edit);
  auto seven = codec::read<MutationPatch>(j("[1," + kTarget + R"(,{},"i",{"title":"T"},null,null])"));
  ASSERT_TRUE(seven);
  // Explicit nulls must mean the same as leaving the two members off.
  EXPECT_EQ(*seven, *a);
  // An eighth element has no field to go to, so the array is refused even though its first seven
  // are fine.
  EXPECT_EQ(codec::read<MutationPatch>(j("[1," + kTarget + R"(,{},"i",{"title":"T"},null,null,1])"))
                .error()
                .display(),
            "invalid length 8, expected fewer elements in array");
  // The message quotes the full count of seven, not the five that would have been enough.
  EXPECT_EQ(codec::read<MutationPatch>(j("[1," + kTarget + "]")).error().display(),
            "invalid length 2, expected struct MutationPatch with 7 elements");
  EXPECT_EQ(codec::read<MutationPatch>(j(R"("text")")).error().display(),
            "invalid type: string \"text\", expected struct MutationPatch");

  // Strict request, lenient meta.
  EXPECT_EQ(
      codec::read<MutationPatch>(j(R"({"version":1,"target":)" + kTarget +
                                   R"(,"source_config":{},"intent":"i","changes":{},"note":1})"))
          .error()
          .display(),
      "unknown field `note`, expected one of `version`, `target`, `source_config`, `intent`, `changes`, "
      "`work_action`, `host_edit`");
  std::string meta_with_note = kMeta;
  // Position 1 is just inside the opening brace, giving `{"note":1,"id":...`.
  meta_with_note.insert(1, R"("note":1,)");
  // The empty `changes` also passes here: the reader checks only the shape, and validate_request
  // is what refuses it.
  EXPECT_TRUE(
      codec::read<MutationPatch>(j(R"({"version":1,"target":{"kind":"goal","meta":)" + meta_with_note +
                                   R"(},"source_config":{},"intent":"i","changes":{}})")));
  EXPECT_EQ(
      codec::read<MutationPatch>(j(R"({"version":1,"target":)" + kTarget + R"(,"intent":"i","changes":{}})"))
          .error()
          .display(),
      "missing field `source_config`");
  // The version is a uint32_t, and 4294967296 is one more than it can hold. Negative, fractional
  // and quoted numbers are refused as well, not converted.
  for (auto v : {"-1", "1.5", "\"1\"", "4294967296"})
    EXPECT_FALSE(
        codec::read<MutationPatch>(j(std::string("[") + v + "," + kTarget + R"(,{},"i",{"title":"T"}])")))
        << v;
  // Reading does not judge the version: 2 fits the type and is kept, and it is left to
  // validate_request to refuse it.
  EXPECT_EQ(codec::read<MutationPatch>(j("[2," + kTarget + R"(,{},"i",{"title":"T"}])"))->version, 2u);
}

TEST(MutationRecords, HostEditFormsAndCompactText) {
  EXPECT_EQ(codec::read<HostEditAction>(j(R"("Fields")")).error().display(),
            "unknown variant `Fields`, expected one of `fields`, `activate_draft`, `confirm_ordinary`");
  // An enum can also be read from an object with one member, whose key is the name and whose value
  // is null.
  EXPECT_EQ(*codec::read<HostEditAction>(j(R"({"confirm_ordinary":null})")), HostEditAction::ConfirmOrdinary);
  // Unlike the patch, the actor has no trailing member that an array may leave off.
  EXPECT_EQ(codec::read<HostActor>(j(R"(["h","s"])")).error().display(),
            "invalid length 2, expected struct HostActor with 3 elements");
  EXPECT_EQ(
      codec::to_text(host_edit(HostEditAction::ActivateDraft)),
      R"({"version":1,"request_key":"req-1","request_hash":")" + std::string(64, 'a') +
          R"(","actor":{"host":"codex","subject":"alice","origin":"human"},"action":"activate_draft"})");
  // Goes through the JSON value, not the text, so the keyed form is shown to read back without
  // loss.
  auto back = codec::read<HostEditBinding>(codec::to_json(host_edit(HostEditAction::Fields)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, host_edit(HostEditAction::Fields));

  MutationPatch p = good_request();
  // Declaration order, absent optional members left out, JSON values sorted.
  p.changes = j(R"({"z":1,"a":"\u0001"})");
  // The changes went in as `z`, `a` and come out as `a`, `z`, and the control character is written
  // as the same escape it was read from.
  EXPECT_EQ(codec::to_text(p),
            R"({"version":1,"target":{"kind":"work_item","meta":)" + kMeta +
                R"(},"source_config":{},"intent":"retitle","changes":{"a":"\u0001","z":1}})");
  work_action::WorkActionBinding w{WorkAction::Progress, WorkStatus::Ready, WorkStatus::InProgress,
                                   std::nullopt};
  // Three of the four members appear, since the unset last one is omitted.
  EXPECT_EQ(json::compact(codec::to_json(w)), R"({"action":"progress","from":"ready","to":"in_progress"})");
}

TEST(ValidateRequest, StepsInOrder) {
  const std::string kVersion =
      "invalid input: proposal requires patch version 1 and an intent of 1..4096 bytes";
  const std::string kChanges =
      "invalid input: proposal changes must be a nonempty object of field replacements";
  const std::string kReserved = "invalid input: proposal cannot change identity or source-binding fields";
  const std::string kExact =
      "invalid input: proposal requires an exact indexed target, pointer, source fingerprint and "
      "configuration";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in this table cannot capture anything.
    void (*edit)(MutationPatch&);
    std::string expected;
  } cases[] = {
      {"good", [](MutationPatch&) {}, "ok"},
      {"intent 4096", [](MutationPatch& p) { p.intent = std::string(4096, 'i'); }, "ok"},
      {"intent 4097", [](MutationPatch& p) { p.intent = std::string(4097, 'i'); }, kVersion},
      {"intent blank", [](MutationPatch& p) { p.intent = " \t\n"; }, kVersion},
      {"version 2", [](MutationPatch& p) { p.version = 2; }, kVersion},
      {"changes empty", [](MutationPatch& p) { p.changes = Json::object(); }, kChanges},
      {"changes array", [](MutationPatch& p) { p.changes = Json::array({1}); }, kChanges},
      {"changes text", [](MutationPatch& p) { p.changes = "x"; }, kChanges},
      {"key meta",
       [](MutationPatch& p) {
         p.changes = {{"meta", 1}};
       },
       kReserved},
      {"key blank",
       [](MutationPatch& p) {
         // A blank key shares the reserved keys' message, as one condition tests both.
         p.changes = {{" ", 1}};
       },
       kReserved},
      {"key ID",
       [](MutationPatch& p) {
         // Passes because reserved keys are matched by exact case.
         p.changes = {{"ID", 1}};
       },
       "ok"},
      {"work action on plan",
       [](MutationPatch& p) {
         // The completion also lacks its evidence bindings, but the kind of the target is tested
         // first and decides the message.
         p.target.kind = EntityKind::Plan;
         p.work_action = work_action::WorkActionBinding{
             WorkAction::Complete, WorkStatus::Ready, WorkStatus::Completed, {}};
       },
       "invalid input: work actions require an exact WorkItem target"},
      {"work action patch",
       [](MutationPatch& p) {
         // The target kind is right this time, so the refusal comes from the check of the action
         // against its patch.
         p.work_action = work_action::WorkActionBinding{
             WorkAction::Complete, WorkStatus::InProgress, WorkStatus::Completed, {}};
       },
       "required evidence missing: completion action requires immutable acceptance and evidence bindings"},
      {"work action and host edit",
       [](MutationPatch& p) {
         p.work_action = work_action::WorkActionBinding{
             WorkAction::Progress, WorkStatus::Ready, WorkStatus::InProgress, {}};
         // These changes satisfy the progress action. Without them the request would be refused
         // for the action, and the host edit beside it would not be reached.
         p.changes = {{"status", "in_progress"}, {"next_action", "go"}};
         p.host_edit = host_edit(HostEditAction::Fields);
       },
       "invalid input: host edits cannot impersonate Agent work actions"},
      {"work action and invalid host edit",
       [](MutationPatch& p) {
         p.work_action = work_action::WorkActionBinding{
             WorkAction::Progress, WorkStatus::Ready, WorkStatus::InProgress, {}};
         p.changes = {{"status", "in_progress"}, {"next_action", "go"}};
         p.host_edit = host_edit(HostEditAction::Fields);
         // Two rules are broken at once; the binding's own check runs before the ban on a work
         // action beside it.
         p.host_edit->version = 3;
       },
       "invalid input: host edit requires version, bounded request key and exact request hash"},
      {"host fields edit", [](MutationPatch& p) { p.host_edit = host_edit(HostEditAction::Fields); }, "ok"},
      {"activate draft",
       [](MutationPatch& p) {
         p.host_edit = host_edit(HostEditAction::ActivateDraft);
         p.changes = {{"status", "planned"}};
       },
       "ok"},
      {"activate draft with more",
       [](MutationPatch& p) {
         p.host_edit = host_edit(HostEditAction::ActivateDraft);
         // The status is the right one, yet the extra title is enough for a refusal.
         p.changes = {{"status", "planned"}, {"title", "T"}};
       },
       "rule violation: draft activation only declares the planned state of one work item"},
      {"activate draft then inexact target",
       [](MutationPatch& p) {
         // The activation itself is in order, so the message shows that the target is still
         // checked after the host edit has passed.
         p.host_edit = host_edit(HostEditAction::ActivateDraft);
         p.changes = {{"status", "planned"}};
         p.target.meta.source_ref.pointer = std::nullopt;
       },
       kExact},
      {"fingerprint upper",
       [](MutationPatch& p) {
         // The digits may be in either letter case, unlike the prefix, which a case below gives in
         // capitals and which is refused.
         p.target.meta.source_ref.source_fingerprint = "sha256:" + std::string(64, 'A');
       },
       "ok"},
      {"fingerprint 70", [](MutationPatch& p) { p.target.meta.source_ref.source_fingerprint.pop_back(); },
       kExact},
      {"fingerprint 72", [](MutationPatch& p) { p.target.meta.source_ref.source_fingerprint += "a"; },
       kExact},
      {"fingerprint SHA256:",
       [](MutationPatch& p) {
         p.target.meta.source_ref.source_fingerprint = "SHA256:" + std::string(64, 'a');
       },
       kExact},
      {"pointer blank", [](MutationPatch& p) { p.target.meta.source_ref.pointer = " "; }, kExact},
      {"key blank", [](MutationPatch& p) { p.target.meta.external_key = "\t"; }, kExact},
      {"revision 0", [](MutationPatch& p) { p.target.meta.revision = 0; }, kExact},
      {"source revision 0", [](MutationPatch& p) { p.target.meta.source_ref.source_revision = 0; }, kExact},
      {"locator empty", [](MutationPatch& p) { p.target.meta.source_ref.locator = ""; }, kExact},
      {"config array", [](MutationPatch& p) { p.source_config = Json::array(); }, kExact},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so no edit carries over to the next.
    MutationPatch p = good_request();
    c.edit(p);
    EXPECT_EQ(message(validate_request(p)), c.expected) << c.name;
  }
}

TEST(ValidateRequest, SecretScreenComesFirst) {
  MutationPatch p = good_request();
  // Also breaks the version rule. If that rule ran before the screen, its message would be the one
  // returned.
  p.version = 2;
  p.source_config = {{"token", "password=hunter2"}};
  auto r = validate_request(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_TRUE(r.error().display().ends_with("category=labelled_value"));
}

// An ordinary confirmation: a host edit whose changes complete the work item
// under the source's ordinary work policy.
struct Ordinary {
  // The scope names `W-1`, the external key of good_request's target, and 1000 is the time of
  // authorisation. The times have to run in order: authorised at 1000, confirmed at 2000, checked
  // at 10000.
  core::OrdinaryWorkPolicy policy{1, "policy-1", "Ann", 1000, "small chores", {"W-1"}};
  core::OrdinaryCompletion completion;
  MutationPatch request;
  // Fixed, so the result does not depend on when the test runs, and late enough that neither time
  // above lies in the future.
  Clock clock = fixed_clock(10000);

  Ordinary() {
    completion.version = 1;
    completion.request_key = "req-1";
    completion.policy = policy;
    // Derived from the same policy that was just copied into the completion; a test that changes
    // that copy must compute this again.
    completion.policy_fingerprint = *ordinary::ordinary_policy_fingerprint(policy, clock);
    completion.kind = core::OrdinaryCompletionKind::UserConfirmation;
    completion.actor = {"codex", "alice", HostEditOrigin::Human};
    completion.basis = "user said done";
    completion.confirmed_at = 2000;
    completion.acceptance = {"the chore is done"};
    request = good_request();
    request.host_edit = host_edit(HostEditAction::ConfirmOrdinary);
    // The completion's copy of the policy is compared with the one found in the source
    // configuration, so both are made from the same value.
    request.source_config = {{"adapter_options", {{"ordinary_work_policy", codec::to_json(policy)}}}};
    set_changes();
  }
  // `changes` holds a JSON copy, so an edit to `completion` has no effect until this runs again.
  // It replaces the whole object, and members added by hand are lost.
  void set_changes() {
    request.changes = {{"status", "completed"}, {"ordinary_completion", codec::to_json(completion)}};
  }
  std::string check() { return message(validate_request(request, clock)); }
};

// A stored proposal is read back through the JSON reader: whatever validation
// accepts must come back equal, or the proposal could never be acted on.
TEST(ValidateRequest, AcceptedRequestsReadBack) {
  const std::string kNotText = "invalid input: proposal contains text that is not valid UTF-8";
  // Counts the root as the first level: nested(3) is `{"k":{"k":{}}}`. The request and its
  // `changes` use two levels, so nested(kMaxDepth - 3) reaches level kMaxDepth - 1, the last one
  // accepted.
  auto nested = [](int levels) {
    Json root = Json::object();
    Json* inner = &root;
    for (int i = 1; i < levels; ++i) inner = &((*inner)["k"] = Json::object());
    return root;
  };
  struct Case {
    const char* name;
    // A std::function, because the two depth cases capture `nested`, which a function pointer
    // could not hold.
    std::function<void(MutationPatch&)> change;
    std::string expected;
  };
  // The refused texts are malformed in different ways: `\xff` never occurs in UTF-8,
  // `\xed\xa0\x80` encodes a surrogate, `\xc0\xaf` is an overlong form, `\xe2\x82` stops one byte
  // short, and `\x80` continues a character that never began.
  const Case cases[] = {
      {"non-ASCII text",
       [](MutationPatch& p) {
         // Well-formed sequences of two and three bytes, in a key and in a value.
         p.changes = {{"t\xc3\xaftle", "\xe2\x82\xac"}};
       },
       "ok"},
      {"invalid change value", [](MutationPatch& p) { p.changes["title"] = "a\xff"; }, kNotText},
      {"invalid change key", [](MutationPatch& p) { p.changes["\xed\xa0\x80"] = "x"; }, kNotText},
      {"invalid intent", [](MutationPatch& p) { p.intent = "fix \xc0\xaf"; }, kNotText},
      {"invalid source config",
       [](MutationPatch& p) {
         p.source_config = {{"x", {"\xe2\x82"}}};
       },
       kNotText},
      {"invalid locator", [](MutationPatch& p) { p.target.meta.source_ref.locator = "w\x80.md"; }, kNotText},
      // The request is the outer object and `changes` the next level.
      {"deepest readable", [&](MutationPatch& p) { p.changes["title"] = nested(json::kMaxDepth - 3); }, "ok"},
      {"one level deeper", [&](MutationPatch& p) { p.changes["title"] = nested(json::kMaxDepth - 2); },
       "invalid input: proposal nests deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    MutationPatch p = good_request();
    c.change(p);
    EXPECT_EQ(message(validate_request(p)), c.expected) << c.name;
    // Only an accepted request has to read back.
    if (c.expected != "ok") continue;
    // Parses the written text, since it is the text reader's limits that validation has to match.
    auto read = json::parse(codec::to_text(p));
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    EXPECT_TRUE(json::json_equal(*read, codec::to_json(p))) << c.name;
  }
}

TEST(ValidateRequest, OrdinaryConfirmation) {
  const std::string kUnchanged =
      "rule violation: ordinary confirmation cannot change its actor, policy, scope or engineering metadata";
  // The untouched fixture passes, so each refusal below comes from the edit made in its block.
  EXPECT_EQ(Ordinary().check(), "ok");
  {
    Ordinary o;
    // A third member breaks the rule of exactly two changes.
    o.request.changes["title"] = "x";
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    // Only the completion names bob; the host edit still names alice, and the two must agree.
    o.completion.actor.subject = "bob";
    o.set_changes();
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    o.completion.request_key = "req-2";
    o.set_changes();
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    // With no options there is no policy to compare, which counts as a mismatch, not as
    // permission.
    o.request.source_config = Json::object();
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    // Written straight into the JSON, as set_changes would put `completed` back.
    o.request.changes["status"] = "planned";
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    o.request.target.kind = EntityKind::Plan;
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    // The source's policy differs from the one the completion was made under.
    Ordinary o;
    // One differing text is enough, even though the scope and the authorisation time still match.
    o.request.source_config["adapter_options"]["ordinary_work_policy"]["reason"] = "other";
    EXPECT_EQ(o.check(), kUnchanged);
  }
  {
    Ordinary o;
    o.request.changes.erase("ordinary_completion");
    // Keeps the number of changes at two, but the missing completion is read first, as null, and
    // gives the reader's message.
    o.request.changes["note"] = 1;
    EXPECT_EQ(o.check(), "invalid type: unit value, expected struct OrdinaryCompletion");
  }
  {
    // The completion's own check runs before the comparison with the host edit.
    Ordinary o;
    o.completion.confirmed_at = 500;  // before the policy was authorised
    // Also disagrees with the host edit. Had that comparison run first, the message would be
    // kUnchanged.
    o.completion.request_key = "req-2";
    o.set_changes();
    EXPECT_EQ(o.check(),
              "rule violation: ordinary completion requires the scoped policy, actual actor, current "
              "criteria, basis, "
              "time and required artifacts");
  }
}

TEST(ValidateRequest, SizeBound) {
  MutationPatch p = good_request();
  p.changes = {{"title", ""}};
  // The size of everything except the title's text. Each `t` needs no escape and adds one byte, so
  // a title of kMaxPatchBytes - base letters lands exactly on the limit.
  const size_t base = codec::to_text(p).size();
  p.changes["title"] = std::string(kMaxPatchBytes - base, 't');
  ASSERT_EQ(codec::to_text(p).size(), kMaxPatchBytes);
  EXPECT_TRUE(validate_request(p));
  // One byte over the limit, so the bound itself is inclusive.
  p.changes["title"] = std::string(kMaxPatchBytes - base + 1, 't');
  EXPECT_EQ(message(validate_request(p)), "invalid input: proposal patch exceeds 64 KiB");
}

TEST(OperationName, ByWorkAction) {
  MutationPatch p = good_request();
  EXPECT_EQ(operation_name(p), "update_fields");
  p.host_edit = host_edit(HostEditAction::Fields);
  EXPECT_EQ(operation_name(p), "update_fields");
  const std::pair<WorkAction, std::string_view> names[] = {
      {WorkAction::Progress, "work.progress"}, {WorkAction::Block, "work.block"},
      {WorkAction::Unblock, "work.unblock"},   {WorkAction::Cancel, "work.cancel"},
      {WorkAction::Reopen, "work.reopen"},     {WorkAction::Complete, "work.complete"}};
  for (auto [action, name] : names) {
    // The statuses are placeholders: from and to are both Ready for every action, because
    // operation_name reads only the action.
    p.work_action = work_action::WorkActionBinding{action, WorkStatus::Ready, WorkStatus::Ready, {}};
    EXPECT_EQ(operation_name(p), name);
  }
}

// The envelope agrees with good_request: its source id and fingerprint are those in kMeta, and a
// patch without a work action is named `update_fields`. A test that expects a mismatch changes one
// of these afterwards.
MutationProposal stored(const MutationPatch& p) {
  return {codec::to_json(p), "update_fields", "01BX5ZZKBKACTAV9WEVGEMMVRZ", kFingerprint,
          ProposalStatus::Ready};
}

TEST(BoundProposal, DecodeChecksBindingAndEnvelope) {
  const std::string kEnvelope = "invalid input: proposal envelope disagrees with its immutable binding";
  MutationPatch p = good_request();
  auto decoded = decode_bound_proposal(stored(p));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, p);

  MutationProposal text = stored(p);
  // Stores the patch as one JSON string instead of an object. The content is the same, but the
  // reader refuses the type.
  text.patch = codec::to_text(p);
  EXPECT_TRUE(decode_bound_proposal(text).error().display().starts_with(
      "invalid input: proposal lacks a supported source binding: invalid type: string \"{"));
  MutationProposal extra = stored(p);
  extra.patch["zzz"] = 1;
  EXPECT_TRUE(decode_bound_proposal(extra).error().display().starts_with(
      "invalid input: proposal lacks a supported source binding: unknown field `zzz`"));
  MutationProposal blank = stored(p);
  // Still reads as a patch, so the message is validate_request's own and lacks the "supported
  // source binding" prefix of the two cases above.
  blank.patch["intent"] = " ";
  EXPECT_EQ(decode_bound_proposal(blank).error().display(),
            "invalid input: proposal requires patch version 1 and an intent of 1..4096 bytes");

  MutationProposal wrong_type = stored(p);
  // A real operation name, but the patch carries no work action, so it is not the name derived
  // from the binding.
  wrong_type.mutation_type = "work.complete";
  EXPECT_EQ(decode_bound_proposal(wrong_type).error().display(), kEnvelope);
  MutationProposal wrong_source = stored(p);
  // A valid ULID, but it is the target's own id and not that of its source.
  wrong_source.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(decode_bound_proposal(wrong_source).error().display(), kEnvelope);
  MutationProposal wrong_base = stored(p);
  wrong_base.base_fingerprint = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(decode_bound_proposal(wrong_base).error().display(), kEnvelope);
  // The identifier is a 128-bit value, so its letter case does not matter; the
  // fingerprint is text and must agree byte for byte.
  MutationProposal id_case = stored(p);
  id_case.source_id = "01bx5zzkbkactav9wevgemmvrz";
  EXPECT_TRUE(decode_bound_proposal(id_case));
  MutationProposal fingerprint_case = stored(p);
  // Validation accepts upper-case digits, so this is refused for differing from the binding, not
  // for its form.
  fingerprint_case.base_fingerprint = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(decode_bound_proposal(fingerprint_case).error().display(), kEnvelope);
}

TEST(ClaimLiveness, StrictlyBeforeExpiry) {
  // The second argument is the current time. A claim that expires at 100 is already over at 100,
  // while one that expires at 101 is still live.
  EXPECT_FALSE(mutation::is_active_unexpired(
      {.status = "active", .expires_at = 100, .released_at = std::nullopt}, 100));
  EXPECT_TRUE(mutation::is_active_unexpired(
      {.status = "active", .expires_at = 101, .released_at = std::nullopt}, 100));
  // Without an expiry, time alone does not end the claim.
  EXPECT_TRUE(mutation::is_active_unexpired(
      {.status = "active", .expires_at = std::nullopt, .released_at = std::nullopt}, 100));
  // A release time ends the claim even though its status still says `active`.
  EXPECT_FALSE(mutation::is_active_unexpired(
      {.status = "active", .expires_at = std::nullopt, .released_at = 50}, 100));
  // The status counts by itself too, with no release time set.
  EXPECT_FALSE(mutation::is_active_unexpired(
      {.status = "released", .expires_at = std::nullopt, .released_at = std::nullopt}, 100));
  // The status is matched by exact case.
  EXPECT_FALSE(mutation::is_active_unexpired(
      {.status = "Active", .expires_at = std::nullopt, .released_at = std::nullopt}, 100));
}

}  // namespace
}  // namespace kiv::core::mutation
