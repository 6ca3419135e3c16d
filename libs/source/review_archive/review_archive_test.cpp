/*
 * Pins down the archive format from both sides: the exact bytes the writer gives, and the forms
 * the reader takes or refuses. The remaining tests cover the archive name, which binds a locator,
 * the bytes and the policy version, and the portable locator, which must go on naming a file after
 * its project folder has moved. All of it works on text in memory, and the paths need not exist.
 */
#include "source/review_archive/review_archive.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kiv::source::review_archive {
namespace {

using core::content_review::ContentFinding;
using core::secrets::SensitiveCategory;

// A review that reaches the writer's edge cases: the first finding leaves its optional fields
// unset, the second sets them all, and the time is negative.
SourceContentReview sample() {
  SourceContentReview r;
  r.project_root = "/work/p";
  r.assessment.locator = "file:///work/p/a.md";
  r.assessment.source_sha256 = std::string(64, 'a');
  ContentFinding f;
  f.id = std::string(64, 'b');
  f.category = SensitiveCategory::LabelledValue;
  f.signature = std::string(64, 'c');
  f.reviewable = true;
  r.assessment.findings.push_back(f);
  // push_back copied the first finding, so the second keeps its category, signature and reviewable
  // flag and changes only what is set below.
  f.id = std::string(64, 'd');
  f.line = 3;
  f.column = 1;
  // An empty path is not an absent one: it is written as [] where the first finding has null.
  f.structured_path = std::vector<uint64_t>{};
  f.decoded_format = "json_or_yaml";
  r.assessment.findings.push_back(f);
  r.reviewer = "ann";
  r.reviewed_at = -5;
  // Mixes a line feed, a control character, a two-byte UTF-8 letter and DEL. The space after \x01
  // also ends that escape, which would otherwise take in the letters of "caf" as hex digits.
  r.decisions.push_back({std::string(64, 'b'), "line\nfeed \x01 caf\xC3\xA9 \x7F"});
  return r;
}

TEST(ReviewArchive, WriterBytesAreFixed) {
  const std::string expected = R"({
  "project_root": "/work/p",
  "version": 1,
  "assessment": {
    "version": 1,
    "policy_version": 6,
    "locator": "file:///work/p/a.md",
    "source_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "findings": [
      {
        "id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "category": "labelled_value",
        "signature": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
        "reviewable": true,
        "line": null,
        "column": null,
        "structured_path": null,
        "decoded_format": null
      },
      {
        "id": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
        "category": "labelled_value",
        "signature": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
        "reviewable": true,
        "line": 3,
        "column": 1,
        "structured_path": [],
        "decoded_format": "json_or_yaml"
      }
    ]
  },
  "reviewer": "ann",
  "reviewed_at": -5,
  "decisions": [
    {
      "finding_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "reason": "line\nfeed \u0001 café )"
                               "\x7F"
                               R"("
    }
  ]
})";
  const std::string written = write_source_content_review(sample());
  EXPECT_EQ(written, expected);
  // Reading back must restore the whole review, including the difference between null and an empty
  // list.
  EXPECT_EQ(*read_source_content_review(written), sample());

  SourceContentReview empty = sample();
  empty.decisions.clear();
  const std::string no_decisions = write_source_content_review(empty);
  // An empty list stays on one line, and the closing brace follows directly.
  EXPECT_NE(no_decisions.find("\"decisions\": []\n}"), std::string::npos);
  EXPECT_TRUE(read_source_content_review(no_decisions)->decisions.empty());
}

TEST(ReviewArchive, ReaderAcceptsOnlyOneStrictObject) {
  const std::string a64(64, 'a');
  // A finding as a positional array: eight values in the order the writer gives the fields, from
  // id to decoded_format.
  const std::string finding = R"(["x", "credential", "s", false, null, null, null, null])";
  // Also positional: version, policy version, locator, digest and the list of findings.
  const std::string assessment = R"([1, 6, "file:///a", ")" + a64 + R"(", [)" + finding + "]]";
  // Kept without its braces, so that the cases below can wrap it, add to it or cut it.
  const std::string body = R"("project_root": "/p", "version": 1, "assessment": )" + assessment +
                           R"(, "reviewer": "r", "reviewed_at": 1, "decisions": [])";
  // White space is allowed on both sides of the object, and positional records may sit inside an
  // object with named fields.
  auto positional = read_source_content_review("\n {" + body + "} \n");
  ASSERT_TRUE(positional) << positional.error().text;
  EXPECT_EQ(positional->assessment.findings.at(0).category, SensitiveCategory::Credential);
  EXPECT_FALSE(positional->assessment.findings.at(0).line);

  // Among the refused forms are an array around the object, a byte-order mark, a repeated key, a
  // key differing only in case, anything after the object, and null for the decisions. The version
  // must be an integer, so 1.0 fails, and 4294967296 is one more than 32 unsigned bits can hold.
  for (const std::string& bad : {
           "[{" + body + "}]",
           "\xEF\xBB\xBF{" + body + "}",
           "{" + body + R"(, "reviewer": "r"})",
           "{" + body + R"(, "Reviewer": "r"})",
           "{" + body + "} {}",
           "{" + body + "} x",
           std::string(""),
           std::string("{") + R"("project_root": "/p", "version": 1.0)" +
               body.substr(body.find(", \"assessment\"")) + "}",
           std::string("{") + R"("project_root": "/p", "version": 4294967296)" +
               body.substr(body.find(", \"assessment\"")) + "}",
           "{" + body.substr(0, body.find(", \"decisions\"")) + R"(, "decisions": null})",
       }) {
    EXPECT_FALSE(read_source_content_review(bad)) << bad;
  }
  // Findings of 7 or 9 elements.
  for (const std::string& f :
       {std::string(R"(["x", "credential", "s", false, null, null, null])"),
        std::string(R"(["x", "credential", "s", false, null, null, null, null, null])")}) {
    std::string text = "{" + body + "}";
    // Swaps the eight-value finding for one too short or too long; a positional record must have
    // exactly its number of fields.
    text.replace(text.find(finding), finding.size(), f);
    EXPECT_FALSE(read_source_content_review(text)) << f;
  }
  // The category as a one-entry object whose value is null or an empty object.
  for (const auto& [form, accepted] :
       {std::pair{R"({"credential": null})", true}, std::pair{R"({"credential": {}})", true},
        std::pair{R"({"credential": []})", false}, std::pair{R"({"credential": 1})", false},
        std::pair{R"("Credential")", false}}) {
    std::string text = "{" + body + "}";
    // 12 is the length of the word credential with its two quotes, so the whole JSON string is
    // replaced.
    text.replace(text.find("\"credential\""), 12, form);
    // The last form shows that category names are case-sensitive.
    EXPECT_EQ(read_source_content_review(text).has_value(), accepted) << form;
  }
}

TEST(ReviewArchive, ArchiveNamesBindLocatorAndBytes) {
  const std::string name = review_file_name("file:///p/a.md", "");
  // 64 + 1 + 64 for the digests and their dash, plus 8 for "-p6.json", makes 137.
  EXPECT_EQ(name.size(), 137u);
  EXPECT_TRUE(name.ends_with("-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855-p6.json"));
  // Equal bytes under two locators still get two names.
  EXPECT_NE(review_file_name("file:///p/a.md", "x"), review_file_name("file:///p/b.md", "x"));
  // A reader that already holds the digest names the same file.
  EXPECT_EQ(review_file_name_for_digest("file:///p/a.md",
                                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            name);
}

// A review names its file by its place below the root, which the file's URL
// ends with wherever the project folder is.
TEST(ReviewArchive, APortableLocatorIsThePathBelowTheRoot) {
  EXPECT_EQ(portable_locator("/work/p", "/work/p/docs/adr/1.md"), "docs/adr/1.md");
  // The trailing separator gives the root an empty last component, which is skipped.
  EXPECT_EQ(portable_locator("/work/p/", "/work/p/a.md"), "a.md");
  EXPECT_EQ(portable_locator("/", "/a.md"), "a.md");
  // The root itself has no path below it.
  EXPECT_EQ(portable_locator("/work/p", "/work/p"), std::nullopt);
  // "pp" begins with "p" but is another component, so this file lies outside the root.
  EXPECT_EQ(portable_locator("/work/p", "/work/pp/a.md"), std::nullopt);
  EXPECT_EQ(portable_locator("/work/p", "/elsewhere/a.md"), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so the file has no portable name.
  EXPECT_EQ(portable_locator("/work/p", "/work/p/bad\xFF.md"), std::nullopt);

  EXPECT_TRUE(portable_locator_names("docs/a b.md", "file:///work/p/docs/a%20b.md"));
  // Only the end of the URL counts, so the review still names the file in a moved project.
  EXPECT_TRUE(portable_locator_names("docs/a b.md", "file:///moved/q/docs/a%20b.md"));
  // The text "a%20b.md" does end this URL, but not directly after a slash.
  EXPECT_FALSE(portable_locator_names("docs/a b.md", "file:///work/p/docs/xa%20b.md"));
  EXPECT_FALSE(portable_locator_names("a.md", "git://abc:a.md"));
  // Seen from /work/p this path would lead to that very file, yet a locator that climbs out of the
  // root names nothing.
  EXPECT_FALSE(portable_locator_names("../a.md", "file:///work/a.md"));

  const std::string name = review_file_name("docs/a.md", "bytes");
  EXPECT_EQ(archived_bytes_digest(name), core::hash::sha256_hex("bytes"));
  // The first 131 characters reach through "-p", so the new name keeps the length of 137 and fails
  // on the policy number alone.
  EXPECT_EQ(archived_bytes_digest(name.substr(0, 131) + "5.json"), std::nullopt);  // another policy
  // The prefix adds five characters, so a temporary name fails the length test.
  EXPECT_EQ(archived_bytes_digest(".tmp-" + name), std::nullopt);
}

}  // namespace
}  // namespace kiv::source::review_archive
