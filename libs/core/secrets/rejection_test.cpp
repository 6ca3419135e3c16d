#include "core/secrets/rejection.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/error_details.hpp"
#include "core/secrets/classifier.hpp"

namespace kiv::core::secrets {
namespace {

using C = SensitiveCategory;

std::optional<C> rejected_category(const Status& s) {
  if (s) return std::nullopt;
  EXPECT_EQ(s.error().kind, ErrorKind::RuleViolation);
  return rejection_category(s.error());
}

TEST(Rejection, MessageAndDetails) {
  const std::string message = rejection_message(C::LabelledValue);
  EXPECT_EQ(message,
            "sensitive content is not accepted; remove secret values or use explicit redacted placeholders; "
            "category=labelled_value");
  const Json details = rejection_details(C::LabelledValue);
  EXPECT_EQ(details["category"], "labelled_value");
  EXPECT_EQ(details["policy_version"], 6);
  EXPECT_EQ(details["next_action"], std::string(next_action(C::LabelledValue)));
  EXPECT_EQ(details.size(), 3u);
  // The category travels with the error, never read back from its text.
  EXPECT_EQ(rejection_category(rejection_error(C::PrivatePrompt)), C::PrivatePrompt);
  EXPECT_EQ(rejection_error(C::PrivatePrompt).text, rejection_message(C::PrivatePrompt));
  EXPECT_FALSE(rejection_category(Error::rule_violation(rejection_message(C::PrivatePrompt))));
}

TEST(Rejection, TextsBytesAndValues) {
  EXPECT_EQ(rejected_category(reject_secret_str("password=hunter2")), C::LabelledValue);
  EXPECT_TRUE(reject_secret_str("hello").has_value());

  // The raw JSON text has no accepted assignment value, but its reading has a labelled entry.
  EXPECT_EQ(rejected_category(reject_secret_text(R"({"password": true})")), C::LabelledValue);
  EXPECT_EQ(rejected_category(reject_secret_text(" \n\t{\"password\": 1}")), C::LabelledValue);
  EXPECT_EQ(rejected_category(reject_secret_text(R"(["x", {"env": {"HOME": "/root"}}])")),
            C::EnvironmentDump);
  EXPECT_TRUE(reject_secret_text(R"(x {"pass word": 1})").has_value());  // no JSON reading
  EXPECT_EQ(rejected_category(reject_secret_text(R"({"pass word": 1})")), C::LabelledValue);
  EXPECT_TRUE(reject_secret_text("{not json").has_value());
  // A JSON document's texts are its strings: one text gets one verdict, whether it arrives as a document,
  // as a value or alone. An assignment without a value, and a value-free declaration of secret-named
  // fields, are none in each form; their JSON quotes never become a value.
  for (const char* text : {"password=", "interface C { password: string; token?: string | null }"}) {
    SCOPED_TRACE(text);
    const Json document{{"detail", text}};
    EXPECT_TRUE(reject_secret_str(text).has_value());
    EXPECT_TRUE(reject_secret_value(document).has_value());
    EXPECT_TRUE(reject_secret_text(document.dump()).has_value());
    EXPECT_TRUE(reject_secret_text(" \n" + document.dump(2)).has_value());
  }
  EXPECT_EQ(rejected_category(reject_secret_text(R"({"detail": "password=hunter2"})")), C::LabelledValue);
  // A key that carries its assignment's separator assigns the member's value, as "db_password: x" does in
  // text: refused as a document, as a value and alone; a placeholder or null under it is none in each.
  for (const auto& [document, refused] :
       std::vector<std::pair<std::string, bool>>{{R"({"db_password:": "x"})", true},
                                                 {R"({"items": [{"API_KEY =": 7}]})", true},
                                                 {R"({"db_password:": "${DB_PASSWORD}"})", false},
                                                 {R"({"db_password:": null})", false}}) {
    SCOPED_TRACE(document);
    const Json value = Json::parse(document);
    EXPECT_EQ(rejected_category(reject_secret_text(document)),
              refused ? std::optional(C::LabelledValue) : std::nullopt);
    EXPECT_EQ(rejected_category(reject_secret_value(value)),
              refused ? std::optional(C::LabelledValue) : std::nullopt);
    EXPECT_EQ(redact_value(value) != value, refused);
  }
  EXPECT_EQ(rejected_category(reject_secret_str("db_password: x")), C::LabelledValue);
  EXPECT_TRUE(reject_secret_str("db_password: ${DB_PASSWORD}").has_value());
  EXPECT_EQ(rejected_category(reject_secret_text(R"([{"note": "export AWS_KEY=AKIA0123456789ABCDEF"}])")),
            C::Credential);
  // A private or encryption key named in text, in an environment line and as a member, however its value
  // reads.
  const std::string hex64(64, 'a');
  for (const std::string& text :
       {"private_key: " + hex64, "encryption_key = " + hex64, "PRIVATE_KEY=" + hex64,
        R"({"private_key": ")" + hex64 + R"("})", R"({"encryptionKey": ")" + hex64 + R"("})"})
    EXPECT_TRUE(rejected_category(reject_secret_text(text)).has_value()) << text;
  // Invalid UTF-8 is still classified.
  EXPECT_EQ(rejected_category(reject_secret_text("\xff password=hunter2")), C::LabelledValue);

  EXPECT_EQ(rejected_category(reject_secret_value(Json::parse(R"({"a": ["postgres://u:p@h/db"]})"))),
            C::Credential);
  EXPECT_TRUE(reject_secret_value(Json::parse(R"({"a": [1, "b"]})")).has_value());

  auto record = reject_secret_record(Result<Json>(fail(Error::invalid_input("bad record"))));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, ErrorKind::Json);
  EXPECT_EQ(rejected_category(reject_secret_record(Result<Json>(Json::parse(R"({"token": "t0k"})")))),
            C::LabelledValue);
}

TEST(Rejection, CredentialsOnly) {
  EXPECT_TRUE(reject_credentials_in_text("password=hunter2").has_value());
  EXPECT_EQ(rejected_category(reject_credentials_in_text("see postgres://u:p@h/db")), C::Credential);
  EXPECT_TRUE(
      reject_credentials_in_value(Json::parse(R"({"password": "hunter2", "n": [1, null]})")).has_value());
  EXPECT_EQ(rejected_category(reject_credentials_in_value(Json::parse(R"({"postgres://u:p@h/db": 1})"))),
            C::Credential);
  EXPECT_EQ(rejected_category(reject_credentials_in_value(Json::parse(R"([["x", "Bearer abcdefg1"]])"))),
            C::Credential);
}

TEST(Redaction, TextsAndValues) {
  EXPECT_EQ(redact_text("password=hunter2"), kWithheldText);
  EXPECT_EQ(redact_text("fine"), "fine");
  EXPECT_EQ(redact_value(Json::parse(R"({"postgres://u:p@h/db": 1, "a": 2})")), kWithheldText);
  EXPECT_EQ(redact_value(Json::parse(R"({"password": "x", "user": "bob", "n": 1})")),
            Json::parse(R"({"password": "[sensitive content withheld]", "user": "bob", "n": 1})"));
  EXPECT_EQ(redact_value(Json::parse(R"(["ok", "postgres://u:p@h/db"])")),
            Json::parse(R"(["ok", "[sensitive content withheld]"])"));
  EXPECT_EQ(redact_value(Json::parse(R"({"env": {"HOME": "/root"}, "b": [true, null]})")),
            Json::parse(R"({"env": "[sensitive content withheld]", "b": [true, null]})"));

  Json deep = "clean";
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  Json redacted = redact_value(deep);
  const Json* p = &redacted;
  int depth = 0;
  while (p->is_array()) p = &(*p)[0], ++depth;
  EXPECT_EQ(*p, kWithheldText);
  EXPECT_EQ(depth, 128);
}

// Redacted output passes the screens again; the withheld text is a placeholder.
// Only the stretch that reads as a secret is withheld; the words around it stay.
TEST(Redaction, FindingsAloneAreWithheld) {
  EXPECT_EQ(withhold_findings("malformed database schema (x) - fine words"),
            "malformed database schema (x) - fine words");
  const std::string cut =
      withhold_findings("malformed database schema (t) - near \"token=QmFzZTY0\": syntax error");
  EXPECT_TRUE(cut.starts_with("malformed database schema (t) - near ")) << cut;
  EXPECT_NE(cut.find(kWithheldText), std::string::npos) << cut;
  EXPECT_EQ(cut.find("QmFzZTY0"), std::string::npos) << cut;
  EXPECT_TRUE(reject_secret_str(cut).has_value()) << cut;
  // Two findings, each cut where it stands.
  const std::string two = withhold_findings("a password=one\nb\nc token=two");
  EXPECT_EQ(two.find("one"), std::string::npos) << two;
  EXPECT_EQ(two.find("two"), std::string::npos) << two;
  EXPECT_NE(two.find("\nb\n"), std::string::npos) << two;
}

TEST(Redaction, RedactedValuesPassAgain) {
  for (const char* text : {R"({"password": "x", "user": "bob"})", R"({"X-API-KEY": "abc", "n": [1]})",
                           R"([{"token": 7}, "postgres://u:p@h/db", {"env": {"HOME": "/root"}}])",
                           R"({"postgres://u:p@h/db": 1})"}) {
    Json redacted = redact_value(Json::parse(text));
    EXPECT_NE(redacted, Json::parse(text)) << text;
    EXPECT_TRUE(reject_secret_value(redacted).has_value()) << redacted.dump();
    EXPECT_TRUE(reject_secret_text(redacted.dump()).has_value()) << redacted.dump();
    EXPECT_EQ(redact_value(redacted), redacted) << redacted.dump();
  }
  EXPECT_TRUE(is_placeholder("[Sensitive Content Withheld]"));
}

TEST(Redaction, Excerpts) {
  EXPECT_EQ(redact_excerpt("a   b", 10).value(), "a b");
  EXPECT_EQ(redact_excerpt("  a \n\t b  ", 10).value(), "a b");
  const std::string thirty = "abcdefghij klmnopqrs tuvwxyz12";
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_EQ(redact_excerpt(thirty, 10).value(), "abcdefghi\u2026");
  EXPECT_EQ(redact_excerpt(thirty, 0).value(), "");
  EXPECT_EQ(redact_excerpt("\u00e9\u00e9\u00e9\u00e9", 3).value(),
            "\u00e9\u00e9\u2026");  // counts characters
  auto secret = redact_excerpt("postgres://u:p@h/db", 240);
  ASSERT_FALSE(secret);
  EXPECT_EQ(rejection_category(secret.error()), C::Credential);
  // Cutting inside a placeholder would leave a concrete-looking value: whole words go until clean.
  EXPECT_EQ(redact_excerpt("see password=${DB_PASSWORD}", 20).value(), "see\u2026");
}

// A short line of printable ASCII with single spaces is taken as it is; any
// text that needs collapsing or cutting goes the long way. A trailing line feed
// never changes the excerpt and always takes the long way, so the two must agree.
TEST(Redaction, ExcerptsOfCollapsedAsciiMatchTheLongWay) {
  EXPECT_EQ(redact_excerpt("Ran the suite; all 45 cases passed.", 240).value(),
            "Ran the suite; all 45 cases passed.");
  EXPECT_EQ(redact_excerpt("abc def", 7).value(), "abc def");
  EXPECT_EQ(redact_excerpt("abc def", 6).value(), "abc d\u2026");
  EXPECT_EQ(redact_excerpt("abc  def", 10).value(), "abc def");
  EXPECT_EQ(redact_excerpt(" abc", 10).value(), "abc");
  EXPECT_EQ(redact_excerpt("", 10).value(), "");
  const std::vector<std::string> pieces = {"a",      "word",   " ",          "  ",   "\t",   "\n",
                                           ".",      ";",      "~",          "\x01", "\x7f", "\u00e9",
                                           "\u00a0", "\u3000", "0123456789", "x"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % pieces.size()];
    const size_t limit = 1 + rng() % 24;
    auto quick = redact_excerpt(text, limit);
    auto long_way = redact_excerpt(text + "\n", limit);
    ASSERT_TRUE(quick && long_way) << text;
    EXPECT_EQ(*quick, *long_way) << text << " / " << limit;
  }
}

TEST(SourceScan, LocatesTheSecret) {
  auto r = scan_source_text("a\nb\n  password=hunter2\n", "x.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SensitiveSource);
  EXPECT_EQ(r.error().text, rejection_message(C::LabelledValue));
  EXPECT_EQ(r.error().details<SensitiveSourceDetails>()->location.locator, "x.md");
  EXPECT_EQ(r.error().details<SensitiveSourceDetails>()->location.pointer, std::nullopt);
  EXPECT_EQ(r.error().details<SensitiveSourceDetails>()->location.line, 3u);
  // The column of the evidence, not of the blank its match begins with.
  EXPECT_EQ(r.error().details<SensitiveSourceDetails>()->location.column, 3u);

  // A key word at the start of a line is located on that line, not at the line feed before it.
  for (std::string_view text : {"# Notes\n\npassword = hunter2\n", "# Notes\r\n\r\npassword = hunter2\r\n"}) {
    auto at_start = scan_source_text(text, "r.md");
    ASSERT_FALSE(at_start);
    EXPECT_EQ(at_start.error().details<SensitiveSourceDetails>()->location.line, 3u) << text;
    EXPECT_EQ(at_start.error().details<SensitiveSourceDetails>()->location.column, 1u) << text;
  }

  // Columns count characters of the input, escapes included as written.
  auto wide = scan_source_text("\u00e9\u00e9 \\u0070assword=x", "y.md");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().details<SensitiveSourceDetails>()->location.line, 1u);
  EXPECT_EQ(wide.error().details<SensitiveSourceDetails>()->location.column, 4u);

  // A finding of the JSON reading only, and invalid UTF-8, have no line and column.
  auto json = scan_source_text(R"({"pass word": 1})", "z.json");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().details<SensitiveSourceDetails>()->location.line, std::nullopt);
  auto invalid = scan_source_text("\xff\npassword=hunter2", "w.md");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().details<SensitiveSourceDetails>()->location.column, std::nullopt);

  EXPECT_TRUE(scan_source_text("# Title\nplain text\n", "ok.md").has_value());
}

}  // namespace
}  // namespace kiv::core::secrets
