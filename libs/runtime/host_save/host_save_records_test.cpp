/*
 * Pins the written form of host save records, the digests taken from it and the rules for loading
 * a stored receipt. The first tests build sample records in memory, write them, read them back and
 * compare texts, digests and reader messages. The fixture at the end writes receipts into a
 * temporary project and loads them through load_host_save_receipt. The samples are built from the
 * inside out: the request hash needs the finished request, and the preview fingerprint needs the
 * finished plan.
 */
#include "runtime/host_save/host_save_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::host_save {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kProject = "01HZX3V8K9Q2M4N6P7R8S9T0P1";
// Differs from the first id in its last character only, so a different digest can come only from
// the project id.
constexpr std::string_view kOtherProject = "01HZX3V8K9Q2M4N6P7R8S9T0P2";
// A record may be written as an array, read by position in declared order; the metadata below
// embeds this one in an object.
const std::string kSourceRef =
    R"(["01HZX3V8K9Q2M4N6P7R8S9T0S1","file:///p/work.yaml",2,"sha256:f",null,null,null,null])";
const std::string kMeta =
    R"({"id":"01HZX3V8K9Q2M4N6P7R8S9T0W1","external_key":"W-1","revision":3,"source_ref":)" + kSourceRef +
    "}";

// The key stays fixed while the reason varies, which lets a test change a request's content
// without changing its directory.
HostSaveRequest sample_request(std::string reason = "tidy the title") {
  return HostSaveRequest{.version = 1,
                         .request_key = "editor/save-1",
                         .actor = {.host = "editor", .subject = "ana", .origin = core::HostEditOrigin::Human},
                         .reason = std::move(reason),
                         .change = {HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                                       .target = "W-1",
                                                       .source_fingerprint = "sha256:" + std::string(64, 'a'),
                                                       .fields = Json{{"title", "New"}}}}};
}

Plan sample_plan(const std::string& root) {
  core::mutation::MutationPatch patch;
  patch.version = 1;
  patch.target.kind = core::EntityKind::WorkItem;
  // The result is dereferenced unchecked, so the constant above must stay readable as this record.
  patch.target.meta = *core::codec::read_text<core::ProjectionMeta>(kMeta);
  patch.source_config = Json::object();
  patch.intent = "tidy the title";
  patch.changes = Json{{"title", "New"}};
  Plan plan{.version = 1,
            .project_id = std::string(kProject),
            .root = root,
            .request = sample_request(),
            .request_hash = "",
            .project_revision = 4,
            .backend = {Backend::Fields{.patch = patch, .before_text = "a: 1\n", .after_text = "a: 2\n"}}};
  // The hash is filled in last because it covers the project id and the whole request.
  plan.request_hash = fingerprint_value(plan.project_id, plan.request);
  return plan;
}

Receipt sample_receipt(const std::string& root) {
  // No kept texts are named here, so this receipt holds both texts in its plan, as an earlier
  // release's does.
  Receipt receipt{.plan = sample_plan(root), .phase = "prepared", .project_revision = 4};
  // Must follow every change to the plan, since the fingerprint covers all of it, the request hash
  // included.
  receipt.preview_fingerprint = fingerprint_plan(receipt.plan);
  return receipt;
}

TEST(HostSaveRecords, IdentitiesSeparateKeysProjectsAndContents) {
  const HostSaveRequest first = sample_request("one reason");
  const HostSaveRequest second = sample_request("another reason");
  // The two requests share a key and differ in their reason: one directory, two request hashes.
  EXPECT_EQ(*host_save_directory_name(kProject, first.request_key),
            *host_save_directory_name(kProject, second.request_key));
  EXPECT_NE(fingerprint_value(kProject, first), fingerprint_value(kProject, second));
  EXPECT_NE(*host_save_directory_name(kProject, first.request_key),
            *host_save_directory_name(kOtherProject, first.request_key));

  // Golden: the digests recomputed from the texts they are defined on.
  const std::string request_text =
      R"({"version":1,"request_key":"editor/save-1","actor":{"host":"editor","subject":"ana","origin":"human"},)"
      R"("reason":"one reason","change":{"operation":"fields","kind":"work_item","target":"W-1",)"
      R"("source_fingerprint":"sha256:)" +
      std::string(64, 'a') + R"(","fields":{"title":"New"}}})";
  // The literal fixes the declared order, the lower-case names of enum values and the place of the
  // `operation` tag ahead of the variant's own fields.
  EXPECT_EQ(core::codec::to_text(first), request_text);
  EXPECT_EQ(fingerprint_value(kProject, first),
            core::hash::sha256_hex("[\"" + std::string(kProject) + "\"," + request_text + "]"));
  EXPECT_EQ(*host_save_directory_name(kProject, "editor/save-1"),
            "host-save-" + core::hash::sha256_hex("[\"" + std::string(kProject) + "\",\"editor/save-1\"]"));
  // The document key uses the same digest as the directory name, under another prefix.
  EXPECT_EQ(*document_request_key(kProject, "editor/save-1"),
            "host/" + core::hash::sha256_hex("[\"" + std::string(kProject) + "\",\"editor/save-1\"]"));
  const Plan plan = sample_plan("/p");
  EXPECT_EQ(fingerprint_plan(plan), core::hash::sha256_hex(core::codec::to_text(plan)));
  EXPECT_TRUE(core::codec::to_text(plan).starts_with(R"({"version":1,"project_id":")"));
  // The outer `backend` is the plan's field and the inner one is the tag that names the variant.
  EXPECT_NE(core::codec::to_text(plan).find(R"("backend":{"backend":"fields","patch":)"), std::string::npos);
}

TEST(HostSaveRecords, RequestKeysAndReasonsAreBounded) {
  struct Case {
    std::string key;
    std::string reason;
    bool accepted;
  };
  // Each limit is tried on both sides: 512 and 513 bytes for the key, 4096 and 4097 for the
  // reason. Letters outside ASCII are accepted, while a tab and U+0085, a control character of two
  // bytes in UTF-8, are refused. Text made of spaces alone counts as missing.
  const Case cases[] = {
      {std::string(512, 'k'), "r", true},
      {"clé-ünïcode", "r", true},
      {"k", std::string(4096, 'r'), true},
      {std::string(513, 'k'), "r", false},
      {"   ", "r", false},
      {"a\tb", "r", false},
      {"a\u0085b", "r", false},
      {"", "r", false},
      {"k", std::string(4097, 'r'), false},
      {"k", "  ", false},
  };
  for (const Case& c : cases) {
    HostSaveRequest request = sample_request(c.reason);
    request.request_key = c.key;
    core::Status checked = validate_host_save_request(request);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.key.size() << " " << c.reason.size();
    if (!checked) {
      EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().text, kRequestRefusal);
    }
    // The directory name depends on the key alone, so the expectation is worked out again without
    // the reason. The case with key "k" and 4097 bytes of reason fails validation yet still gets a
    // name. For an empty key find_first_not_of gives npos, so no name is expected.
    const bool key_ok = c.key.size() <= 512 && c.key.find_first_not_of(' ') != std::string::npos &&
                        c.key.find('\t') == std::string::npos && c.key.find("\u0085") == std::string::npos;
    auto name = host_save_directory_name(kProject, c.key);
    EXPECT_EQ(name.has_value(), key_ok) << c.key;
    if (!name) {
      // A bad key has its own refusal text here, not the general one for requests.
      EXPECT_EQ(name.error().text, kKeyRefusal);
    }
  }
  HostSaveRequest versioned = sample_request();
  // Everything else in this request is valid, so the version alone causes the refusal.
  versioned.version = 2;
  EXPECT_EQ(validate_host_save_request(versioned).error().text, kRequestRefusal);
}

// Folds success and failure into one string, so a case can be checked in a single comparison.
std::string read_error(std::string_view text) {
  auto read = core::codec::read_text<Backend>(text);
  return read ? "read" : read.error().text;
}

TEST(HostSaveRecords, ReadersOfChangesAndBackends) {
  // An unknown key passes in the object form of a variant without fields, but the array form on
  // the next line counts its elements: after the tag one is left where none is expected.
  EXPECT_EQ(read_error(R"({"backend":"no_change","x":1})"), "read");
  EXPECT_EQ(read_error(R"(["no_change",1])").substr(0, 45), "invalid length 1, expected 0 elements in sequ");
  EXPECT_TRUE(read_error(R"({"x":1})").starts_with("missing field `backend`"));
  // Variant names are matched exactly, so a capital letter makes the name unknown.
  EXPECT_TRUE(
      read_error(R"({"backend":"Fields"})")
          .starts_with("unknown variant `Fields`, expected one of `fields`, `document`, `no_change`"));

  // The patch is an array of five elements out of a possible seven. The last two may be left out,
  // so this reads; the one below has eight and is refused.
  const std::string five = R"([1,{"kind":"work_item","meta":)" + kMeta + R"(},{},"why",{"title":"x"}])";
  const std::string eight =
      R"([1,{"kind":"work_item","meta":)" + kMeta + R"(},{},"why",{"title":"x"},null,null,1])";
  EXPECT_EQ(read_error(R"({"backend":"fields","patch":)" + five + R"(,"before_text":"a","after_text":"b"})"),
            "read");
  EXPECT_TRUE(
      read_error(R"({"backend":"fields","patch":)" + eight + R"(,"before_text":"a","after_text":"b"})")
          .starts_with("invalid length 8, expected 7 elements in sequence"));
  // A variant that has fields refuses an unknown key, unlike no_change above.
  EXPECT_TRUE(
      read_error(R"({"backend":"fields","patch":)" + five + R"(,"before_text":"a","after_text":"b","x":1})")
          .starts_with("unknown field `x`, expected one of `patch`, `before_text`, `after_text`"));

  // Writes back what it has read, so different input forms can be compared by their one resulting
  // text.
  auto change = [](std::string_view text) {
    auto read = core::codec::read_text<HostChange>(text);
    return read ? core::codec::to_text(*read) : read.error().text;
  };
  const std::string activated = R"({"operation":"activate_draft","work":"W","source_fingerprint":"fp"})";
  EXPECT_EQ(change(R"(["activate_draft","W","fp"])"), activated);
  // The tag may stand last in the input; it is written first again.
  EXPECT_EQ(change(R"({"work":"W","source_fingerprint":"fp","operation":"activate_draft"})"), activated);
  // The lengths in these messages leave out the tag: four elements are reported as 3, and the two
  // in the next case as 1.
  EXPECT_TRUE(change(R"(["activate_draft","W","fp","x"])")
                  .starts_with("invalid length 3, expected 2 elements in sequence"));
  EXPECT_TRUE(change(R"(["activate_draft","W"])")
                  .starts_with(
                      "invalid length 1, expected struct variant HostChange::ActivateDraft with 2 elements"));
  EXPECT_TRUE(
      change(
          R"({"operation":"fields","kind":"goal","target":"G","source_fingerprint":"f","fields":{},"x":1})")
          .starts_with("unknown field `x`"));
  EXPECT_TRUE(change(R"({"operation":"Fields"})")
                  .starts_with("unknown variant `Fields`, expected one of `fields`, `activate_draft`, "
                               "`confirm_ordinary`, `document`"));
  // confirmed_at is a whole number of milliseconds, so a fraction is refused and not rounded.
  EXPECT_TRUE(change(R"({"operation":"confirm_ordinary","work":"W","source_fingerprint":"f",)"
                     R"("policy_fingerprint":"p","kind":"business_check","basis":"b","confirmed_at":1.5,)"
                     R"("artifacts":[]})")
                  .starts_with("invalid type: floating point `1.5`, expected i64"));
  // The outer `operation` is present; the missing one belongs to the document action nested in
  // `change`.
  EXPECT_TRUE(change(R"({"operation":"document","change":{"source_id":"x"}})")
                  .starts_with("missing field `operation`"));
}

TEST(HostSaveRecords, ReceiptsRoundTripInEveryForm) {
  Receipt receipt = sample_receipt("/p");
  // The pretty form of the file and the compact form used for digests must read back to the same
  // receipt.
  for (const std::string& text : {core::codec::to_pretty_text(receipt), core::codec::to_text(receipt)}) {
    auto read = read_receipt(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, receipt);
  }
  EXPECT_TRUE(core::codec::to_pretty_text(receipt).starts_with("{\n  \"plan\": {\n    \"version\": 1,"));
  // An outcome that is not set still appears as a key in the JSON value.
  EXPECT_TRUE(core::codec::to_json(receipt).contains("outcome"));
  receipt.proposal_id = "01HZX3V8K9Q2M4N6P7R8S9T0Q1";
  receipt.outcome = Json{{"status", "applied"}};
  // The preview fingerprint no longer fits this plan, yet the receipt reads, because read_receipt
  // leaves such bindings to the loader.
  receipt.plan.backend = {Backend::NoChange{}};
  auto read = read_receipt(core::codec::to_text(receipt));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, receipt);
  // The two optional keys may be left out.
  Json bare = core::codec::to_json(sample_receipt("/p"));
  bare.erase("proposal_id");
  bare.erase("outcome");
  EXPECT_EQ(*read_receipt(core::json::compact(bare)), sample_receipt("/p"));
  Json extra = core::codec::to_json(sample_receipt("/p"));
  // The keys of a receipt are closed: one may be missing if it is optional, but an unknown one is
  // an error.
  extra["note"] = 1;
  auto refused = read_receipt(core::json::compact(extra));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::Json);
}

// The file form of a receipt that names its kept texts leaves them out of its plan and reads back
// as that form; one that names none (an earlier release's) holds its texts as it always did.
TEST(HostSaveRecords, AReceiptNamingItsKeptTextsLeavesThemOutOfItsFile) {
  Receipt receipt = sample_receipt("/p");
  // Without named texts the file form is the receipt itself, texts included.
  EXPECT_EQ(receipt_file_form(receipt), receipt);
  // The digests are taken while the plan still holds its texts, before the file form clears them.
  receipt.texts = kept_texts_of(receipt.plan);
  ASSERT_TRUE(receipt.texts);
  EXPECT_EQ(receipt.texts->before, core::hash::sha256_hex("a: 1\n"));
  EXPECT_EQ(mutation::kept_text_name(receipt.texts->after), core::hash::sha256_hex("a: 2\n") + ".text");
  const Receipt file = receipt_file_form(receipt);
  const auto& kept = std::get<Backend::Fields>(file.plan.backend.value);
  EXPECT_EQ(kept.before_text, "");
  EXPECT_EQ(kept.after_text, "");
  EXPECT_EQ(file.texts, receipt.texts);
  auto read = read_receipt(core::codec::to_pretty_text(file));
  ASSERT_TRUE(read) << read.error().display();
  // Reading gives back the file form with empty texts; filling them in is a separate step that
  // needs the mutation directory.
  EXPECT_EQ(*read, file);
  Receipt unchanged = receipt;
  unchanged.plan.backend = {Backend::NoChange{}};
  EXPECT_FALSE(kept_texts_of(unchanged.plan));
}

// Lays out a temporary project by hand, so a test can store a receipt that a normal save would not
// write. The directory and the load use the same project and key, otherwise nothing would be
// found.
class HostSaveReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-host-save-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    // A temporary path can run through a symbolic link; the canonical form is what a plan's root
    // is compared with.
    root_ = fs::canonical(dir_.path());
    fs::create_directory(root_ / ".kiv");
  }
  fs::path directory() const {
    return root_ / ".kiv" / "mutations" / *host_save_directory_name(kProject, "editor/save-1");
  }
  void store(const Receipt& receipt) {
    fs::create_directories(directory());
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // before the next load. Opening it also truncates the receipt of the previous case.
    std::ofstream(directory() / "receipt.json", std::ios::binary) << core::codec::to_pretty_text(receipt);
  }
  core::Result<std::optional<Receipt>> load() const {
    return load_host_save_receipt(root_, kProject, "editor/save-1");
  }

  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(HostSaveReceipts, LoadingBindsTheReceiptToItsProjectRequestAndPlan) {
  auto none = load();
  // A save that was never stored is a success without a receipt, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const Receipt receipt = sample_receipt(root_.string());
  store(receipt);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(**loaded, receipt);
  // A receipt written before its project folder was moved names its files below its old root: it
  // reads with them below this one, and its plan as written.
  Receipt moved = sample_receipt("/elsewhere");
  store(moved);
  auto rebased = load();
  ASSERT_TRUE(rebased) << rebased.error().display();
  EXPECT_EQ((*rebased)->plan.root, root_.string());
  // The fingerprint is still the one taken over the old root, so hashing the loaded plan with its
  // new root would not reproduce it.
  EXPECT_EQ((*rebased)->preview_fingerprint, moved.preview_fingerprint);

  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the edits below captures anything.
    void (*edit)(Receipt&);
  };
  // Each case spoils one part of a good receipt, and all must end in the same refusal. Where an
  // edit leaves the digests as they were, more than one check may catch it; the cases that
  // recompute digests single out one binding.
  const Case cases[] = {
      {"phase applied", [](Receipt& r) { r.phase = "applied"; }},
      {"edited preview fingerprint", [](Receipt& r) { r.preview_fingerprint[0] ^= 1; }},
      {"other project", [](Receipt& r) { r.plan.project_id = std::string(kOtherProject); }},
      {"a root that is no path", [](Receipt& r) { r.plan.root = "elsewhere"; }},
      {"other key",
       [](Receipt& r) {
         // Both digests are made to fit again, so the receipt agrees with itself and fails only
         // because it answers another key than the one asked for.
         r.plan.request.request_key = "editor/save-2";
         r.plan.request_hash = fingerprint_value(r.plan.project_id, r.plan.request);
         r.preview_fingerprint = fingerprint_plan(r.plan);
       }},
      {"stale request hash",
       [](Receipt& r) {
         // Only the preview fingerprint is renewed, which leaves the request hash as the one value
         // that does not fit.
         r.plan.request.reason = "changed";
         r.preview_fingerprint = fingerprint_plan(r.plan);
       }},
      {"plan version", [](Receipt& r) { r.plan.version = 2; }},
  };
  for (const Case& c : cases) {
    // Starts again from the good receipt, so edits do not pile up from case to case.
    Receipt edited = receipt;
    c.edit(edited);
    store(edited);
    auto refused = load();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceConflict) << c.name;
    EXPECT_EQ(refused.error().text, kBindingRefusal) << c.name;
  }

  fs::remove_all(directory());
  // A plain file now stands where the directory should be, which has a message of its own, apart
  // from the binding refusal.
  std::ofstream(directory()) << "x";
  auto invalid = load();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "host save receipt directory is invalid");
  // A blank key gives no directory name, so the load ends with the key's refusal.
  EXPECT_EQ(load_host_save_receipt(root_, kProject, " ").error().text, kKeyRefusal);
}

}  // namespace
}  // namespace kiv::runtime::host_save
