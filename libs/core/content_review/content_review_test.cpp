#include "core/content_review/content_review.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::core::content_review {
namespace {

const std::string kCover = "content review must cover every current finding exactly once";
const std::string kDecisions = "content review requires unique decisions with bounded nonempty reasons";
const std::string kMeta = "invalid content review version or reviewer metadata";
const std::string kConflict =
    "content review source, findings or policy changed; rescan and review the current content";

SourceContentReview review_of(const ContentAssessment& a) {
  SourceContentReview r;
  r.project_root = "/p";
  r.reviewer = "alice";
  r.reviewed_at = 1;
  r.assessment = a;
  for (const auto& f : a.findings) r.decisions.push_back({f.id, "public example"});
  return r;
}

std::string error_text(const Status& s) {
  return s ? "" : s.error().text;
}

TEST(ContentReview, OneLineYamlAssignment) {
  const std::string src = "password = hunter2x";
  auto a = scan_source_content(src, "cfg.yaml");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->version, 1u);
  EXPECT_EQ(a->policy_version, 6u);
  EXPECT_EQ(a->source_sha256, hash::sha256_hex(src));
  ASSERT_EQ(a->findings.size(), 2u);
  const auto& text = a->findings[0];
  const auto& yaml = a->findings[1];
  for (const auto* f : {&text, &yaml}) {
    EXPECT_EQ(f->category, SensitiveCategory::LabelledValue);
    EXPECT_TRUE(f->reviewable);
    EXPECT_EQ(f->line, 1u);
    EXPECT_EQ(f->column, 1u);
    EXPECT_EQ(f->id.size(), 64u);
  }
  EXPECT_FALSE(text.structured_path);
  EXPECT_FALSE(text.decoded_format);
  EXPECT_EQ(yaml.structured_path, std::vector<uint64_t>{});
  EXPECT_EQ(yaml.decoded_format, "json_or_yaml");
  EXPECT_EQ(text.signature, yaml.signature);
  EXPECT_NE(text.id, yaml.id);

  auto review = review_of(*a);
  auto ok = validate_review(review, src, "cfg.yaml");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, review);

  auto missing = review;
  missing.decisions.pop_back();
  EXPECT_EQ(error_text(validate_review_for_source(missing, src, "cfg.yaml")), kCover);
  auto extra = review;
  extra.decisions.push_back({std::string(64, '0'), "x"});
  auto extra_result = validate_review_for_source(extra, src, "cfg.yaml");
  EXPECT_EQ(error_text(extra_result), kCover);
  EXPECT_EQ(extra_result.error().kind, ErrorKind::RuleViolation);

  // One changed byte, or another policy version, is a conflict.
  auto changed = validate_review_for_source(review, "password = hunter2y", "cfg.yaml");
  EXPECT_EQ(changed.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(changed.error().text, kConflict);
  auto old_policy = review;
  old_policy.assessment.policy_version = 5;
  EXPECT_EQ(error_text(validate_review_for_source(old_policy, src, "cfg.yaml")), kConflict);
}

TEST(ContentReview, ReviewMetadataAndDecisions) {
  const std::string src = "password = hunter2x";
  auto a = *scan_source_content(src, "cfg.yaml");
  struct Case {
    const char* name;
    void (*edit)(SourceContentReview&);
    std::string message;
  } cases[] = {
      {"reviewer 129", [](SourceContentReview& r) { r.reviewer = std::string(129, 'r'); }, kMeta},
      {"reviewer blank", [](SourceContentReview& r) { r.reviewer = " "; }, kMeta},
      {"reviewed_at 0", [](SourceContentReview& r) { r.reviewed_at = 0; }, kMeta},
      {"version 2", [](SourceContentReview& r) { r.version = 2; }, kMeta},
      {"empty root", [](SourceContentReview& r) { r.project_root = ""; }, kMeta},
      {"duplicate id", [](SourceContentReview& r) { r.decisions[1].finding_id = r.decisions[0].finding_id; },
       kDecisions},
      {"blank reason", [](SourceContentReview& r) { r.decisions[0].reason = "   "; }, kDecisions},
      {"reason 1001", [](SourceContentReview& r) { r.decisions[0].reason = std::string(1001, 'x'); },
       kDecisions},
      {"reason 1000", [](SourceContentReview& r) { r.decisions[0].reason = std::string(1000, 'x'); }, ""},
  };
  for (const auto& c : cases) {
    auto r = review_of(a);
    c.edit(r);
    EXPECT_EQ(error_text(validate_review_for_source(r, src, "cfg.yaml")), c.message) << c.name;
  }
  auto secret_reason = review_of(a);
  secret_reason.decisions[0].reason = "postgres://u:p@h/db";
  EXPECT_EQ(validate_review_for_source(secret_reason, src, "cfg.yaml").error().kind,
            ErrorKind::RuleViolation);
}

TEST(ContentReview, CredentialsCannotBeApproved) {
  const std::string src = "db: postgres://user:pa55word@db.example/app\n";
  auto a = scan_source_content(src, "cfg.yaml");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->findings.empty());
  EXPECT_TRUE(std::any_of(a->findings.begin(), a->findings.end(), [](const ContentFinding& f) {
    return f.category == SensitiveCategory::Credential && !f.reviewable;
  }));
  auto r = validate_review_for_source(review_of(*a), src, "cfg.yaml");
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_EQ(r.error().text, "recognizable credentials and private keys cannot be approved by content review");
  // A secret in the locator is refused before anything else.
  EXPECT_EQ(scan_source_content("x", "postgres://u:p@h/db").error().kind, ErrorKind::RuleViolation);
  EXPECT_EQ(scan_source_content("\xff", "a.md").error().text, "content review requires UTF-8 source text");
}

TEST(ContentReview, JsonEntryFinding) {
  const std::string src = R"({"password": "hunter2x"})";
  auto a = scan_source_content(src, "cfg.json");
  ASSERT_TRUE(a);
  const ContentFinding* entry = nullptr;
  for (const auto& f : a->findings)
    if (f.structured_path == std::vector<uint64_t>{0}) entry = &f;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->decoded_format, "json_or_yaml");
  EXPECT_FALSE(entry->line);
  EXPECT_FALSE(entry->column);
  EXPECT_EQ(entry->signature, entry_signature("password", Json("hunter2x")));
  EXPECT_TRUE(std::any_of(a->findings.begin(), a->findings.end(),
                          [](const ContentFinding& f) { return f.line && !f.structured_path; }));
}

TEST(ContentReview, MarkdownSecondParagraph) {
  // "a: b: c" is not YAML, so the document is read as Markdown.
  const std::string src = "Intro: note: plain words\n\nsecond line password = hunter2x\n";
  auto a = scan_source_content(src, "notes.md");
  ASSERT_TRUE(a) << a.error().display();
  const ContentFinding* md = nullptr;
  for (const auto& f : a->findings)
    if (f.decoded_format == "markdown_text") md = &f;
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->structured_path, std::vector<uint64_t>{1});
  EXPECT_TRUE(std::any_of(a->findings.begin(), a->findings.end(),
                          [](const ContentFinding& f) { return f.line == 3u && !f.structured_path; }));
}

TEST(ContentReview, MarkdownBlocks) {
  const std::string doc =
      "para *one*\nwrapped  \nhard\n\n| h | c |\n|---|---|\n| x |  |\n\n- tight\n- [x] list\n\n"
      "1. loose\n\n2. item\n\n> quoted `code` <b>html</b>\n\n# "
      "heading\n\n```\nfenced\n```\n\n<div>block</div>\n";
  EXPECT_EQ(markdown_text_blocks(doc), (std::vector<std::string>{"para one wrapped hard", "h", "c", "x", "",
                                                                 "loose", "item", "quoted code html"}));
}

TEST(ContentReview, FindingCapAndIdentity) {
  ContentAssessment a;
  a.locator = "x";
  a.source_sha256 = std::string(64, 'a');
  for (uint64_t i = 1; i <= 512; ++i)
    ASSERT_TRUE(add_finding(a, SensitiveCategory::LabelledValue, i, 1, std::nullopt, std::nullopt, "s"));
  // The same place again is the same finding.
  EXPECT_TRUE(add_finding(a, SensitiveCategory::LabelledValue, 1, 1, std::nullopt, std::nullopt, "other"));
  EXPECT_EQ(a.findings.size(), 512u);
  EXPECT_EQ(
      error_text(add_finding(a, SensitiveCategory::LabelledValue, 513, 1, std::nullopt, std::nullopt, "s")),
      "content review exceeds 512 findings; split the source and rescan");

  ContentAssessment b;
  b.locator = "x";
  b.source_sha256 = std::string(64, 'a');
  ASSERT_TRUE(add_finding(b, SensitiveCategory::LabelledValue, 3, 4, std::vector<uint64_t>{0, 2},
                          "json_or_yaml", "s"));
  EXPECT_EQ(b.findings[0].id, hash::sha256_hex(R"([1,6,"x",")" + std::string(64, 'a') +
                                               R"(","labelled_value",3,4,[0,2],"json_or_yaml"])"));
  EXPECT_EQ(entry_signature("k", Json(1)), hash::sha256_hex(R"(["k",1])"));
}

TEST(ContentReview, FindingPositionsCountCharacters) {
  std::vector<secrets::SecretFinding> findings(2);
  findings[0].start = 8;  // after "ab\n", "é" (2 bytes) and "xyz": the fifth character of line 2
  findings[1].start = 0;
  auto pos = finding_positions(findings, "ab\n\u00e9xyz password");
  EXPECT_EQ(pos[0].line, 2u);
  EXPECT_EQ(pos[0].column, 5u);
  EXPECT_EQ(pos[1].line, 1u);
  EXPECT_EQ(pos[1].column, 1u);
}

// The screen that refuses a source names the line and column of its first finding, and the review draft
// of the same text lists that finding at the same place: the evidence, not the blank before it.
TEST(ContentReview, TheScreenLocatesAFindingWhereTheReviewDraftDoes) {
  struct Case {
    std::string_view name;
    std::string text;
    uint64_t line;
    uint64_t column;
  };
  for (const Case& c : {
           Case{"an indented code line", "# Mint\n\nWe mint:\n\n    token := sdk.NewCoin(denom, amount)\n", 5,
                5},
           Case{"a key word opening a line", "# Notes\n\npassword = hunter2\n", 3, 1},
           Case{"after a tab", "# Notes\n\n\tpassword = hunter2\n", 3, 2},
           Case{"inside a sentence", "# Notes\n\nThe password = hunter2 here.\n", 3, 5},
           Case{"a list item", "# Notes\n\n- token: abcdef123\n", 3, 3},
           Case{"after CRLF lines", "# Notes\r\n\r\n  password = hunter2\r\n", 3, 3},
           Case{"after wide characters", "\u00e9\u00e9 \\u0070assword=x", 1, 4},
           Case{"in front matter", "---\nstatus: accepted\napi_key: abc123def\n---\n# T\n", 3, 1},
           // The first finding the scan reports, which need not be the first in the text.
           Case{"a compose file",
                "services:\n  api:\n    environment:\n      - NODE_ENV=development\n"
                "      - DATABASE_URL=postgres://postgres:postgres@db:5432/orders\n",
                5, 21},
       }) {
    const Status screened = secrets::scan_source_text(c.text, "d.md");
    ASSERT_FALSE(screened) << c.name;
    const auto* details = screened.error().details<SensitiveSourceDetails>();
    ASSERT_NE(details, nullptr) << c.name;
    auto a = scan_source_content(c.text, "d.md");
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    // The draft's first finding of the text itself, not of a value read from its structure.
    auto first =
        std::ranges::find_if(a->findings, [](const ContentFinding& f) { return !f.structured_path; });
    ASSERT_NE(first, a->findings.end()) << c.name;
    EXPECT_EQ(first->line, c.line) << c.name;
    EXPECT_EQ(first->column, c.column) << c.name;
    EXPECT_EQ(details->location.line, c.line) << c.name;
    EXPECT_EQ(details->location.column, c.column) << c.name;
  }
}

TEST(ContentReview, DerivedChecks) {
  const std::string src = "password = hunter2x";
  auto review = review_of(*scan_source_content(src, "cfg.yaml"));
  EXPECT_TRUE(check_derived_text(review, "password = hunter2x"));
  EXPECT_EQ(error_text(check_derived_text(review, "token = s3cr3tvalue99")),
            "derived text is not covered by this source content review");
  auto cred = check_derived_text(review, "see postgres://u:p@h/db");
  EXPECT_EQ(cred.error().kind, ErrorKind::RuleViolation);
  EXPECT_NE(cred.error().text.find("category=credential"), std::string::npos);
  auto v2 = review;
  v2.version = 2;
  EXPECT_EQ(check_derived_text(v2, "clean").error().kind, ErrorKind::SourceConflict);

  EXPECT_TRUE(check_review_value(review, Json::parse(R"({"a":["password = hunter2x", 1, null]})")));
  EXPECT_EQ(error_text(check_findings_covered(review, Json::parse(R"({"password":"hunter2x"})"))),
            "derived field is not covered by this source content review");

  auto derived = build_derived_review(Json::parse(R"({"password":"hunter2x"})"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->locator, "derived");
  ASSERT_FALSE(derived->findings.empty());
  EXPECT_EQ(derived->findings.back().decoded_format, "derived");
  auto covering = review_of(*derived);
  EXPECT_TRUE(check_findings_covered(covering, Json::parse(R"({"password":"hunter2x"})")));
}

TEST(ContentReview, RecordForms) {
  auto review = review_of(*scan_source_content("password = hunter2x", "cfg.yaml"));
  Json v = codec::to_json(review);
  EXPECT_EQ(*codec::read<content_review::SourceContentReview>(v), review);
  EXPECT_TRUE(v["assessment"]["findings"][0]["structured_path"].is_null());
  v["assessment"]["findings"][0]["category"] = "secret";
  EXPECT_EQ(codec::read<content_review::SourceContentReview>(v).error().display(),
            "unknown variant `secret`, expected one of `credential`, `labelled_value`, `environment_dump`, "
            "`private_prompt`");
}

// A review's verdicts carry to a later version only for the evidence left as it
// was: on an unchanged line for the text scan, read the same way for a
// structured reading, never to more places than were reviewed.
TEST(ContentReview, AReviewCarriesToTheFindingsALaterVersionLeavesAsTheyWere) {
  const std::string reviewed =
      "# Use env secrets\n\n## Status\n\nAccepted\n\n## Decision\n\n    secret := "
      "os.Getenv(\"APP_SECRET\")\n\n"
      "And password = hunter2x is an example.\n";
  const auto before = scan_source_content(reviewed, "docs/adr/1.md");
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_FALSE(before->findings.empty());
  SourceContentReview review = review_of(*before);
  review.project_root = kPortableProjectRoot;
  struct Case {
    std::string name;
    std::string after;
    bool carried;
    std::optional<uint64_t> uncovered_line;  // the plain text finding reported
  };
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = reviewed;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const Case& c : std::vector<Case>{
           {"an edit far from the flagged lines", replaced("Accepted", "Accepted on 2024-05-01"), true, {}},
           {"the flagged lines moved down by an inserted paragraph",
            replaced("## Decision\n", "## Decision\n\nContext first.\n"),
            true,
            {}},
           {"a flagged line edited", replaced("APP_SECRET", "APP_TOKEN"), false, 9},
           {"a reviewed value copied to a second place", reviewed + "\npassword = hunter2x\n", false, 13},
           {"a new value", reviewed + "\napi_key = zzTopSecret99\n", false, 13},
           {"a credential added", reviewed + "\ndb: postgres://user:pa55word@db.example/app\n", false, 13},
       }) {
    SCOPED_TRACE(c.name);
    auto carried = carry_review(review, reviewed, "docs/adr/1.md", c.after, "docs/adr/1.md", ".");
    ASSERT_TRUE(carried) << carried.error().display();
    if (!c.carried) {
      EXPECT_FALSE(carried->review);
      ASSERT_TRUE(carried->uncovered);
      EXPECT_EQ(carried->uncovered->line, c.uncovered_line);
      EXPECT_FALSE(carried->uncovered->decoded_format);
      continue;
    }
    EXPECT_FALSE(carried->uncovered);
    ASSERT_TRUE(carried->review);
    // A review of the new version in its own right: the same person's verdicts, every finding decided.
    EXPECT_TRUE(validate_review(*carried->review, c.after, "docs/adr/1.md"));
    EXPECT_EQ(carried->review->reviewer, "alice");
    EXPECT_EQ(carried->review->decisions.size(), carried->review->assessment.findings.size());
  }

  // Nothing flagged is left: no review is needed.
  auto clean = carry_review(review, reviewed, "docs/adr/1.md", "# Use env secrets\n", "docs/adr/1.md", ".");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->review);
  EXPECT_FALSE(clean->uncovered);
  // The same bytes under another locator (a file URL before, a relative path now) carry whole.
  auto renamed = carry_review(review_of(*scan_source_content(reviewed, "file:///p/docs/adr/1.md")), reviewed,
                              "file:///p/docs/adr/1.md", reviewed, "docs/adr/1.md", ".");
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(renamed->review);
  EXPECT_EQ(renamed->review->assessment, *before);
  EXPECT_TRUE(is_portable_review(*renamed->review));
  // A review that does not hold for the version it names carries nothing.
  auto stale = carry_review(review, reviewed + "x", "docs/adr/1.md", reviewed, "docs/adr/1.md", ".");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, kConflict);
}

}  // namespace
}  // namespace kiv::core::content_review
