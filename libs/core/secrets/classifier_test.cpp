#include "core/secrets/classifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/codec/record.hpp"
#include "core/secrets/findings.hpp"
#include "core/secrets/internal/key_class.hpp"
#include "core/secrets/internal/scan_limits.hpp"

namespace kiv::core::secrets {
namespace {

using C = SensitiveCategory;
using Expect = std::optional<SensitiveCategory>;

std::string b64(std::string_view s);

TEST(ClassifyText, Table) {
  struct Case {
    std::string text;
    Expect expected;
  };
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const Case cases[] = {
      // credential pattern
      {"postgres://u:p@h/db", C::Credential},
      {"see https://example.com/path for docs", std::nullopt},
      {"key sk-abcdefghijklmnop1234", C::Credential},
      {"task-abcdefghijklmnop1234", std::nullopt},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123", C::Credential},
      {"github_pat_11ABCDEFG0123456789_abcdefghij", C::Credential},
      {"xoxb-123456789012-abc", C::Credential},
      {"AKIAIOSFODNN7EXAMPLE", C::Credential},
      {"AKIAIOSFODNN7EXAMPLE1", std::nullopt},  // 17 characters after the prefix
      {jwt, C::Credential},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...", C::Credential},
      {"-----BEGIN PRIVATE KEY-----", C::Credential},
      {"-----BEGIN PUBLIC KEY-----", std::nullopt},
      // a URL whose password is a placeholder shows where a credential goes
      {"git clone https://<user>:<token>@github.com/o/r", std::nullopt},
      {"git clone https://${USER}:${TOKEN}@github.com/o/r", std::nullopt},
      {"git clone https://[redacted]:[redacted]@github.com/o/r", std::nullopt},
      {"https://oauth2:$CI_TOKEN@gitlab.example/o/r", std::nullopt},
      {"https://${USER}:hunter2@github.com/o/r", C::Credential},
      {"https://<user>:<token>x@github.com/o/r", C::Credential},
      {"https://<user>:<>@github.com/o/r", C::Credential},
      {"https://a:${X}@h/ then postgres://u:p@h/db", C::Credential},
      // a well-known local default is still a password in the URL
      {"postgres://postgres:postgres@localhost:5432/db", C::Credential},
      // pass order: a credential wins over a later labelled value
      {"password=hunter2 postgres://u:p@h/db", C::Credential},
      // Bearer and Basic
      {"Authorization: Bearer abcdefgh", C::LabelledValue},  // the assignment pass sees it
      {"Bearer abcdefgh", std::nullopt},
      {"Bearer abcdefgh1", C::Credential},
      {"Bearer abcdefg1", C::Credential},
      {"Bearer abcDefgh", C::Credential},
      {"Bearer Abcdefgh", std::nullopt},  // only the first letter upper case
      {"Bearer abcdefg", std::nullopt},
      {"bearer " + std::string(32, 'a'), C::Credential},
      // lengths count characters: the Kelvin sign folds to 'k' but takes three bytes
      {"bearer \u212A" + std::string(30, 'a'), std::nullopt},
      {"bearer \u212A" + std::string(31, 'a'), C::Credential},
      {"Bearer \u212Aabcde1", std::nullopt},
      {"Basic " + b64("user:pass"), C::Credential},
      {"Basic " + b64("userpass"), std::nullopt},
      {"Basic dXNlcjpwYXNzeA", C::Credential},  // unpadded "user:passx"
      // secret assignment
      {"password=hunter2", C::LabelledValue},
      {"password=${DB_PASS}", std::nullopt},
      {"password=$DB_PASS", std::nullopt},
      {"password=[REDACTED]", std::nullopt},
      {"password=null", std::nullopt},
      {"password=~", std::nullopt},
      {"password=", std::nullopt},
      {"password: ***", std::nullopt},
      {"password: [sensitive content withheld]", std::nullopt},
      {"password: \"[Sensitive Content Withheld]\",", std::nullopt},
      {"password: [sensitive content withheld]x", C::LabelledValue},
      {"API_KEY=abc123", C::LabelledValue},
      {"my_api_key: 'zzz'", C::LabelledValue},
      {"client-secret = x9", C::LabelledValue},
      // the cloud providers' key names, in both cases
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", C::LabelledValue},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", C::LabelledValue},
      {"\"SecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"", C::LabelledValue},
      {"secret_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", C::LabelledValue},
      {"aws_secret_key: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", C::LabelledValue},
      {"AccountName=acct;AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq==;",
       C::LabelledValue},
      {"azure_storage_account_key = Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50u", C::LabelledValue},
      {"aws_secret_access_key = ${AWS_SECRET_ACCESS_KEY}", std::nullopt},
      {"aws_access_key_id = example", std::nullopt},
      {"\"password\": true}", C::LabelledValue},
      {"密码：hunter2", C::LabelledValue},  // fullwidth colon folds to ':'
      {"\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44=hunter2", C::LabelledValue},  // fullwidth letters
      {"\\u0070assword=hunter2", C::LabelledValue},
      {"pass\u200bword=hunter2", C::LabelledValue},
      {"mypassword=hunter2", std::nullopt},
      {"interface C { password: string; token?: string | null }", std::nullopt},
      {"export interface C {\n  readonly password: string;\n  token?: string[] | null\n}", std::nullopt},
      {"interface C { password: \"x\"; token?: string | null }", C::LabelledValue},
      {"the header authorization: is set by the proxy for each request", std::nullopt},
      {"Authorization: Bearer " + std::string(40, 'x'), C::Credential},
      {"set authorization: abc123", C::LabelledValue},
      {"the header authorization: 设置。由代理处理", std::nullopt},
      {"the header authorization: 设置。x", C::LabelledValue},
      {"one authorization: a b c two authorization: d e f", std::nullopt},
      // the prose test sees the fullwidth marks as written, though normalisation folds them
      {"the header authorization: 设置，由代理处理", std::nullopt},
      {"the header authorization: 设置\\uff1b由代理处理", std::nullopt},
      {"the header authorization: 设置,由代理处理", C::LabelledValue},
      {"one authorization: a b c two authorization: d e\nf g h", C::LabelledValue},
      {"FOO_BAR=1234\nthe authorization: is set by it", C::EnvironmentDump},
      // schema exemptions
      {"password: {\"type\": \"string\", \"description\": \"the user's password\"}", std::nullopt},
      {"password: {\"type\": \"string\", \"default\": \"hunter2\"}", C::LabelledValue},
      {"password:\n  type: string\n  format: password\n", std::nullopt},
      {"password:\n  type: string\n  example: hunter2\n", C::LabelledValue},
      {"password: {type: string}", std::nullopt},
      // environment assignment
      {"FOO_BAR=1234", C::EnvironmentDump},
      {"FOO_BAR=1234 make build", std::nullopt},
      {"echo FOO_BAR=1234", std::nullopt},
      {"# settings\nFOO_BAR=1234", C::EnvironmentDump},
      {"export FOO_BAR=1234", C::EnvironmentDump},
      {"FOO_BAR=${X}", std::nullopt},
      {"A=1 B_C=2 ./run.sh", std::nullopt},
      {";FOO_BAR=1234", C::EnvironmentDump},  // the ';' in front belongs to the match
      {"a;FOO_BAR=1234", std::nullopt},
      // private prompt heading
      {"## Private Prompt\nYou are a pirate.", C::PrivatePrompt},
      {"## Private Prompt", std::nullopt},
      {"Private prompt:\nYou are a pirate.", C::LabelledValue},
      // environment object
      {"env: {\"HOME\": \"/root\"}", C::EnvironmentDump},
      {"env:\n  DATABASE_URL: https://db.example\n", C::EnvironmentDump},
      {"env:\n  - NODE_ENV=production\n", C::EnvironmentDump},
      {"env: production", std::nullopt},
      {"dev.env: x", std::nullopt},
      // nothing
      {"", std::nullopt},
      {"just some ordinary prose about tokens and passwords.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_text(c.text), c.expected) << c.text;
  }
  // Short answers are remembered per thread: asked again, in another order, every answer holds.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    EXPECT_EQ(classify_text(it->text), it->expected) << it->text;
  }
}

// `unit` repeated to 64 KiB, after `head` and before `tail`.
std::string repeated(std::string_view unit, std::string_view head = {}, std::string_view tail = {}) {
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= 64 * 1024) out += unit;
  return out + std::string(tail);
}

// Shapes that once cost time quadratic in their length classify as they always did.
TEST(ClassifyText, HostileShapes) {
  struct Case {
    const char* name;
    std::string text;
    Expect expected;
  };
  const Case cases[] = {
      {"declaration head then blanks", repeated(" ", "interface A {"), std::nullopt},
      {"declaration head then blank lines", repeated("\n", "password: x\ninterface A {"), C::LabelledValue},
      {"declaration member then blanks", repeated(" ", "interface A { a: string", "x"), std::nullopt},
      {"heading then blanks", repeated(" ", "## private prompt", "\nYou are a pirate."), C::PrivatePrompt},
      {"token starts in one run", repeated("eyJ-"), std::nullopt},
      {"token start then a long run", repeated("a", "eyJ"), std::nullopt},
      {"token starts before dots", repeated("-eyJaaaaaaaa.aaaa"), C::Credential},
      {"token after a failed start", repeated(" ", "eyJshort.x eyJaaaaaaaa.bbbbbbbb.cccccccc"),
       C::Credential},
      {"quotes then assignments", repeated(" FOO=${X}", std::string(32768, '"')), std::nullopt},
      {"quotes then a value", repeated(" FOO=${X}", std::string(32768, '"') + " BAR=1"), C::EnvironmentDump},
      {"words then a value", repeated(" FOO=${X}", "x" + std::string(32768, '"') + " BAR=1"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_text(c.text), c.expected) << c.name;
}

// Ordinary texts are judged by their content, never by running into a search bound.
TEST(ClassifyText, OrdinaryTextsStayWithinTheBounds) {
  std::string nested_items;
  for (int i = 0; i < 200; ++i) nested_items += std::string(i, ' ') + "- env:\n";
  std::string schema = "password:\n";
  size_t indent = 2;
  for (int depth = 0; depth < 12; ++depth, indent += 4) {
    std::string pad(indent, ' ');
    schema += pad + "type: object\n" + pad + "description: the password of level " + std::to_string(depth) +
              "\n" + pad + "properties:\n" + pad + "  password:\n";
  }
  schema += std::string(indent, ' ') + "type: string\n";
  std::string schema_lines;
  while (schema_lines.size() < 4096) schema_lines += "password: {\"type\": \"string\"}\n";
  std::string flow_schema_lines;
  while (flow_schema_lines.size() < 64 * 1024) flow_schema_lines += "password: {type: string}\n";
  const std::pair<const char*, std::string> texts[] = {
      {"key words then blanks", "private prompt" + std::string(1000, ' ') + "notes"},
      {"assignment across blanks", "token" + std::string(1000, ' ') + "= ${TOKEN}"},
      {"declaration then blanks", "interface C { password: string }" + std::string(1000, ' ')},
      {"nested env items", nested_items},
      {"schema nested 12 deep", schema},
      {"schema lines", schema_lines},
      {"flow schema lines", flow_schema_lines},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(classify_text(text), std::nullopt) << name;
}

std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST(ClassifyValue, EntriesKeysAndNesting) {
  struct Case {
    Json value;
    Expect expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"password": true})"), C::LabelledValue},
      {Json::parse(R"({"password": ""})"), std::nullopt},
      {Json::parse(R"({"password": null})"), std::nullopt},
      {Json::parse(R"({"password": {"type": "string"}})"), std::nullopt},
      {Json::parse(R"({"Pass-Word": 12})"), C::LabelledValue},
      {Json::parse(R"({"DB_PASSWORD": "x"})"), C::LabelledValue},
      {Json::parse(R"({"github_token": "x"})"), C::LabelledValue},
      {Json::parse(R"({"tokens": 5})"), std::nullopt},
      {Json::parse(R"({"env": {"HOME": "/root"}})"), C::EnvironmentDump},
      {Json::parse(R"({"env": "production"})"), std::nullopt},
      {Json::parse(R"({"Environment Variables": ["A=1"]})"), C::EnvironmentDump},
      {Json::parse(R"({"note": "postgres://u:p@h/db"})"), C::Credential},
      {Json::parse(R"({"password=hunter2": 1})"), C::LabelledValue},
      {Json::parse(R"(["ok", {"api_key": "k"}])"), C::LabelledValue},
      {Json::parse(R"({"\u212Aey": 1, "api\u212Aey": "x"})"), C::LabelledValue},  // Kelvin sign lowers to k
      {Json::parse(R"({"a": [1, 2.5, null, false]})"), std::nullopt},
      {Json::parse(R"({"X-API-KEY": "abc"})"), C::LabelledValue},
      {Json::parse(R"({"X-API-KEY": "${API_KEY}"})"), std::nullopt},
      {Json::parse(R"({"password": "[sensitive content withheld]"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_value(c.value), c.expected) << c.value.dump();
  }
}

// An object key is a secret name whenever "key: value" is a secret assignment in text.
TEST(ClassifyValue, KeyNamesFollowTheAssignmentRule) {
  for (std::string_view key : {"X-API-KEY", "x-auth-token", "db.password", "my api key", "client-secret",
                               "密码", "API_KEY ", "refresh-token", "aws_secret_access_key",
                               "SecretAccessKey", "secret_key", "AccountKey", "storage_account_key",
                               // Private and encryption keys are secret whatever form their value takes.
                               "private_key", "PrivateKey", "encryption-key", "db_private_key",
                               "ENCRYPTION KEY", "rsa_encryption_key"}) {
    EXPECT_EQ(classify_text(std::string(key) + ": hunter2"), C::LabelledValue) << key;
    EXPECT_EQ(classify_entry(key, "hunter2"), C::LabelledValue) << key;
    EXPECT_TRUE(is_labelling_key(key)) << key;
  }
  for (std::string_view key :
       {"api-key-id", "tokens", "passwords", "mytoken", "1x_token-", "access_key_id", "secret_keys"}) {
    EXPECT_EQ(classify_text(std::string(key) + ": hunter2"), std::nullopt) << key;
    EXPECT_EQ(classify_entry(key, "hunter2"), std::nullopt) << key;
    EXPECT_FALSE(is_labelling_key(key)) << key;
  }
  // Environment names label a dump of variables, not a single text.
  EXPECT_TRUE(is_labelling_key("Environment Variables"));
  EXPECT_EQ(classify_entry("env", Json::parse(R"({"HOME": "/root"})")), C::EnvironmentDump);
}

// A key-like name ending in key, secret, token or password labels a value that reads as key material,
// whatever the provider, the case and the separators; names, words, digests, ids and paths stay clean.
TEST(ClassifyText, KeyLikeNamesWithKeyMaterialInAnySpelling) {
  const std::string key40 = "Xq7vR2mLp9ZtB4wNc8YhJ3sKd6FgT1aE5uVbQ0rW";
  const std::string key31 = "K005bF3xQw9LmZp2RtYv7NcH4sJd8Ga";
  const std::string key24 = "4eC39HqLyjWDarjtT1zdp7dc";
  const std::string hex32 = "3f7a9c0e1b2d4f6a8c0e1b2d4f6a8c0e";
  const std::string upper_hex32 = "3F7A9C0E1B2D4F6A8C0E1B2D4F6A8C0E";
  for (const std::string& text : std::vector<std::string>{
           "azure_storage_key = " + key40,
           "AZURE_STORAGE_KEY = " + key40,
           "Azure_Storage_Key=" + key40,
           "azure-storage-key: " + key40,
           "azure.storage.key = \"" + key40 + "\"",
           "AzureStorageKey: " + key40,
           "azureStorageKey='" + key40 + "'",
           "b2_application_key = " + key31,
           "B2_APPLICATION_KEY=" + key31,
           "b2.applicationKey: " + key31,
           "  deploy-token: " + key40,
           "smtpPassword = " + key40,
           "{\"storage_key\": \"" + key40 + "\"}",
           "---\nstatus: draft\nazure_storage_key: " + key40 + "\n---\n# Notes\n",
           "stripe_key = sk_live_" + key24,
           "signing.key=" + key40 + "==",
       }) {
    EXPECT_TRUE(contains_secret(text)) << text;
    EXPECT_FALSE(find_findings(text).empty()) << text;
  }
  for (const std::string& text : std::vector<std::string>{
           "sort_key: created_at",
           "cache_key = 3f7a9c0e1b2d4f6a8c0e1b2d4f6a8c0e1b2d4f6a8c0e1b2d4f6a8c0e1b2d4f6a",
           "partition_key: UserProfileTable2024",
           "primary_key = CustomerAccountId2023Key",
           "request_key: 01ARZ3NDEKTSV4RRFFQ69G5FAV",
           "storage_key = ${AZURE_STORAGE_KEY}",
           "storage_key: [REDACTED]",
           "storage_key: short7Ab",
           "ssh_key: /Users/Alice2/.ssh/IdRsa2024Backup",
           "public_key: " + key40,
           "monkey: " + key40,
           "the key: " + key40,
           // identifiers: a word prefix in front of a digest, a ULID or a counter
           "external_key: WORK-" + hex32,
           "external_key: WORK-" + upper_hex32,
           "idempotency_key = req_01ARZ3NDEKTSV4RRFFQ69G5FAV",
           "evidence_key: sha256:" + hex32 + hex32,
           "operation_key: Build.2024-12-29-nightly-run-0042",
           "mapping_key: 0123e4567-e89b-12d3-a456-426614174000",
       })
    EXPECT_FALSE(contains_secret(text)) << text;
  EXPECT_EQ(classify_value(Json{{"azure_storage_key", key40}}), C::LabelledValue);
  EXPECT_EQ(classify_value(Json{{"b2ApplicationKey", key31}}), C::LabelledValue);
  EXPECT_EQ(classify_value(Json{{"request_key", "create-login-form"},
                                {"cache_key", std::string(64, 'a')},
                                {"external_key", "WORK-" + hex32}}),
            std::nullopt);
  // Many assignments in a row are each read within bounds.
  std::string repeated;
  for (int i = 0; i < 2000; ++i) repeated += "a_key:";
  EXPECT_FALSE(contains_secret(repeated));
  // An environment assignment keeps its own category and is reported once.
  EXPECT_EQ(classify_text("AZURE_STORAGE_KEY=" + key40), C::EnvironmentDump);
  EXPECT_EQ(find_findings("export AZURE_STORAGE_KEY=" + key40).size(), 1u);
  EXPECT_TRUE(internal::is_key_class_name("b2.application-Key"));
  EXPECT_FALSE(internal::is_key_class_name("hotkey"));
}

TEST(ClassifyValue, OverDeepValuesAreNotLetThrough) {
  Json deep = "clean";
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_EQ(classify_value(deep), C::Credential);
  Json ok = "clean";
  for (int i = 0; i < 100; ++i) ok = Json::array({ok});
  EXPECT_EQ(classify_value(ok), std::nullopt);
}

TEST(SchemaTests, PlaceholdersAndConcreteValues) {
  for (std::string_view p : {"", "  ", "***", "[redacted]", "<REDACTED>", "[Withheld]", "<withheld>", "$HOME",
                             "${DB_PASS}", " ${_X1} "})
    EXPECT_TRUE(is_placeholder(p)) << p;
  for (std::string_view p : {"$", "${}", "$1A", "${A", "hunter2", "[redacted", "$A-B"})
    EXPECT_FALSE(is_placeholder(p)) << p;

  for (std::string_view v :
       {"", "  ", "null", "null,", "~", "{} ", "[]", "\"${X}\"", "'null'", "`[redacted]`", "${X}"})
    EXPECT_FALSE(has_concrete_value(v)) << v;
  for (std::string_view v : {"hunter2", " \"hunter 2\"", "nullx", "true}", "'unterminated", "0"})
    EXPECT_TRUE(has_concrete_value(v)) << v;
}

TEST(SchemaTests, SchemaDescriptions) {
  EXPECT_TRUE(is_schema_description(Json::parse(R"({"type":"string","minLength":8,"nullable":true})")));
  EXPECT_TRUE(is_schema_description(Json::parse(R"({"$ref":"#/components/schemas/Password"})")));
  EXPECT_TRUE(is_schema_description(Json::parse(
      R"({"type":"object","properties":{"password":{"type":"string"}},"required":["password"]})")));
  EXPECT_TRUE(
      is_schema_description(Json::parse(R"({"type":"http","scheme":"Bearer","bearerFormat":"JWT"})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"type":"secret"})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"format":"password"})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"type":"string","x":1})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"type":"string","enum":["hunter2"]})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"type":"string","minLength":-1})")));
  EXPECT_FALSE(is_schema_description(Json::parse(R"({"type":"string","description":"password=hunter2"})")));
  EXPECT_FALSE(is_schema_description(Json::object()));

  EXPECT_TRUE(is_schema_text("type: string\nformat: password"));
  EXPECT_FALSE(is_schema_text("type: [unclosed"));
  EXPECT_TRUE(value_is_schema(" {\"type\":\"string\"}, next"));
  EXPECT_FALSE(value_is_schema(" {\"type\":\"string\"}x"));
  EXPECT_TRUE(value_is_schema("\n    type: string\n    format: password\nother: 1"));
  EXPECT_FALSE(value_is_schema("\ntype: string\n"));  // a block must be indented
  EXPECT_FALSE(value_is_schema(" type: string"));     // same line, not JSON
}

TEST(Findings, SpanAndSignature) {
  auto f = find_findings("password=hunter2");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].start, 0u);
  EXPECT_EQ(f[0].end, 16u);
  EXPECT_EQ(f[0].category, C::LabelledValue);
  EXPECT_EQ(f[0].signature, "cc8b049c86cce52259c3416343881ade3d14e9ac0e85ced55c06b8049b35f257");
}

TEST(Findings, OffsetsReferToTheInputAndOrderFollowsPasses) {
  // An escaped letter: the normalised span is the same, the input span is longer.
  std::string text = "x \\u0070assword=hunter2 tail";
  auto f = find_findings(text);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].start, 2u);  // evidence starts past the boundary space
  EXPECT_EQ(text.substr(f[0].start, f[0].end - f[0].start), "\\u0070assword=hunter2 tail");
  EXPECT_EQ(f[0].signature, find_findings("password=hunter2 tail")[0].signature);

  auto many = find_findings("token=a\npostgres://u:p@h/db\n");
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].category, C::Credential);
  EXPECT_EQ(many[1].category, C::LabelledValue);

  // An indented block grows the span.
  std::string block = "env:\n  DATABASE_URL: https://db\n  OTHER: x\nnext: 1\n";
  auto e = find_findings(block);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].category, C::EnvironmentDump);
  EXPECT_EQ(block.substr(e[0].start, e[0].end - e[0].start), "DATABASE_URL: https://db");

  // A value on the next line ends the span at that line; a private prompt takes the whole rest.
  for (auto [input, span] :
       {std::pair<std::string, std::string>{"password:\n  hunter2\nnext: 1", "password:\n  hunter2"},
        {"## Private Prompt\nYou are a pirate.\n\nBe kind.\n\n",
         "## Private Prompt\nYou are a pirate.\n\nBe kind."}}) {
    auto found = find_findings(input);
    ASSERT_EQ(found.size(), 1u) << input;
    EXPECT_EQ(input.substr(found[0].start, found[0].end - found[0].start), span);
  }

  std::string many_secrets;
  for (int i = 0; i < 600; ++i) many_secrets += "password=x" + std::to_string(i) + "\n";
  EXPECT_EQ(find_findings(many_secrets).size(), kMaxFindings);
}

TEST(Findings, SpansOfAStaircase) {
  const std::string text = "password=a\n  password=b\n    password=c\n  tail\nend";
  auto f = find_findings(text);
  ASSERT_EQ(f.size(), 3u);
  const char* spans[] = {"password=a\n  password=b\n    password=c\n  tail", "password=b\n    password=c",
                         "password=c"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(text.substr(f[i].start, f[i].end - f[i].start), spans[i]);

  // Every step of a long staircase reaches down to the end of the text.
  std::string stairs;
  for (int i = 0; i < 100; ++i) stairs += std::string(i, ' ') + "token=x" + std::to_string(i) + "\n\n";
  auto steps = find_findings(stairs);
  ASSERT_EQ(steps.size(), 100u);
  for (const auto& step : steps) EXPECT_EQ(step.end, stairs.size() - 2);
}

TEST(Normalize, FoldsEscapesAndInvisibleCharacters) {
  EXPECT_EQ(normalize_text("\\u0041\\u00e9\\uD800x\\u12"), "A\u00e9\\uD800x\\u12");
  EXPECT_EQ(normalize_text("\\\\u0041"), "\\A");
  EXPECT_EQ(normalize_text("a\u3000b\u200bc\ufeff\uff21"), "a bcA");
  EXPECT_EQ(normalize_text("\\uff21"), "A");
  EXPECT_EQ(normalize_text("bad\xff"), "bad\uFFFD");
  auto chars = normalized_chars("a\\u0062\u200bc");
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[1].ch, U'b');
  EXPECT_EQ(chars[1].input_offset, 1u);
  EXPECT_EQ(chars[2].input_offset, 10u);
}

// The answers the per-thread memo keeps are the answers a scan gives: the
// same texts, asked before, among and after many more distinct texts than the
// memo holds (each taking some text's place), answer alike every time.
TEST(ClassifyText, AnswersAreKeptAcrossManyDistinctTexts) {
  const std::vector<std::pair<std::string, Expect>> cases = {
      {"postgres://u:p@h/db", C::Credential},
      {"password=hunter2", C::LabelledValue},
      {"FOO_BAR=1234", C::EnvironmentDump},
      {"hello world", std::nullopt},
      {"status", std::nullopt},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123", C::Credential},
  };
  auto check_all = [&](int round) {
    for (const auto& [text, expected] : cases) EXPECT_EQ(classify_text(text), expected) << text << round;
  };
  check_all(-1);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12000; ++i) {
      // Distinct clean texts, and every so often a distinct flagged one.
      const std::string text =
          i % 1000 == 7 ? fmt::format("password=hunter{}", i) : fmt::format("item {}", i);
      EXPECT_EQ(classify_text(text).has_value(), i % 1000 == 7) << text;
      if (i % 997 == 0) check_all(round);
    }
    check_all(round);
  }
}

// The per-text screen answers some short texts clean without scanning them.
// Over many generated texts, secrets and near-secrets among them, every text
// it lets through is clean to the full scan, and the screen's answer is the
// scan's answer for every text.
TEST(ClassifyText, TextsLetThroughUnscannedAreCleanToTheScan) {
  const std::vector<std::string> pieces = {"sk",
                                           "-",
                                           "_",
                                           ".",
                                           ":",
                                           "=",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\r",
                                           "ghp",
                                           "gho",
                                           "xoxb",
                                           "AKIA",
                                           "ASIA",
                                           "akia",
                                           "Asia",
                                           "IOSFODNN7EXAMPLE",
                                           "abcdefghij0123456789",
                                           "ABCDEFGHJKMNPQRSTVWXYZ",
                                           "0123456789",
                                           "eyJhbGciOiJIUzI1NiJ9",
                                           "eyJzdWIiOiIxMjM0NTY3ODkwIn0",
                                           "bearer",
                                           "Bearer",
                                           "basic",
                                           "Basic",
                                           "dXNlcjpwYXNz",
                                           "private",
                                           "Private",
                                           "prompt",
                                           "PROMPT",
                                           "#",
                                           "## ",
                                           "token",
                                           "password",
                                           "secret",
                                           "api",
                                           "key",
                                           "env",
                                           "export ",
                                           "FOO_BAR",
                                           "DB",
                                           "hunter2",
                                           "://",
                                           "postgres",
                                           "user",
                                           "@",
                                           "host",
                                           "-----BEGIN",
                                           "PRIVATE KEY-----",
                                           "\\u003a",
                                           "\\u0041",
                                           "\\",
                                           "\xEF\xBC\x9A",
                                           "\xEF\xBC\xB4",
                                           "\xE2\x84\xAA",
                                           "\xC5\xBF",
                                           "\xE5\xAF\x86\xE7\xA0\x81",
                                           "\xE7\x8E\xAF\xE5\xA2\x83\xE5\x8F\x98\xE9\x87\x8F",
                                           "\xE2\x80\x8B",
                                           "\xFF",
                                           "ready",
                                           "Work w12",
                                           "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           "\"",
                                           "'",
                                           ",",
                                           ";",
                                           "/",
                                           "ghp_abcdefghijklmnopqrstuvwxyz0123",
                                           "sk-abcdefghijklmnopqrstuv",
                                           "AKIAIOSFODNN7EXAMPLE",
                                           "Bearer abcdefgh12345678",
                                           "Basic dXNlcjpwYXNz",
                                           "password=hunter2",
                                           "FOO_BAR=1234",
                                           "postgres://u:p@h/db",
                                           "\n## Private Prompt\nhello",
                                           "privateprompt",
                                           "env: {A: 1}",
                                           "Ran the unit suite for change 5",
                                           "; all 45 cases passed on the build host.",
                                           "b",
                                           "ear",
                                           "er",
                                           "sic",
                                           "eyj",
                                           "J",
                                           "y",
                                           "AKIAIOSFODNN7EXAMPL",
                                           "bEaReR",
                                           "BASIC"};
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t let_through = 0, flagged = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    for (size_t k = 1 + pick(8); k > 0; --k) {
      if (pick(4) == 0)
        text.push_back(static_cast<char>(0x20 + pick(0x5F)));
      else
        text += pieces[pick(pieces.size())];
    }
    // Half of the texts lose the bytes that open most patterns, leaving the
    // letters of key words, schemes and headings behind.
    if (i % 4 == 1)
      std::erase_if(text,
                    [](char c) { return std::string_view("-_.:=\\").find(c) != std::string_view::npos; });
    // A quarter keep their dots, which web tokens need.
    if (i % 4 == 3)
      std::erase_if(text,
                    [](char c) { return std::string_view("-_:=\\").find(c) != std::string_view::npos; });
    auto scan = internal::scan_input(text, 1);
    Expect full = scan.empty() ? Expect{} : Expect{scan.front().category};
    if (internal::clean_without_scan(text)) {
      ++let_through;
      EXPECT_EQ(full, std::nullopt) << text;
    }
    flagged += full.has_value();
    EXPECT_EQ(classify_text(text), full) << text;
  }
  // Both kinds are well represented.
  EXPECT_GT(let_through, 4000u);
  EXPECT_GT(flagged, 4000u);
}

// Prose with dots, the letters of key ids and a word starting with 'b' is
// clean at a glance; each of the patterns those could begin still takes the scan.
TEST(ClassifyText, ScreenTellsProseFromWhatPatternsNeed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ran the unit suite for change 5; all 45 cases passed on the build host.", true},
      {"The bear erred, by and large.", true},
      {"see eyJhbGciOiJIUzI1 later", true},
      {"a run AKIAIOSFODNN7EXAMP of 19", true},
      {"a run AKIAIOSFODNN7EXAMPLE of 20", false},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij", false},
      {"use Bearer abcdefgh12345678", false},
      {"use basic dXNlcjpwYXNz", false},
      {"the basics", false},  // holds "basic": the scan decides
      {"## Private Prompt", false},
  };
  for (const auto& [text, clean] : cases) {
    EXPECT_EQ(internal::clean_without_scan(text), clean) << text;
    if (clean) {
      EXPECT_TRUE(internal::scan_input(text, 1).empty()) << text;
    }
  }
  // Only texts clean from their bytes alone skip the memo.
  EXPECT_EQ(internal::screen_short_text("ready"), internal::TextScreen::CleanAtAGlance);
  EXPECT_EQ(internal::screen_short_text(cases[0].first), internal::TextScreen::CleanOnACloserLook);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(classify_text(cases[0].first), std::nullopt);
  EXPECT_EQ(classify_text("token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij"),
            C::Credential);
  EXPECT_EQ(classify_text("a run AKIAIOSFODNN7EXAMPLE of 20"), C::Credential);
  EXPECT_EQ(classify_text("use Bearer abcdefgh12345678"), C::Credential);
}

TEST(Classifier, ManyThreadsAtOnce) {
  const std::vector<std::pair<std::string, Expect>> cases = {
      {"postgres://u:p@h/db", C::Credential},         {"password=hunter2", C::LabelledValue},
      {"FOO_BAR=1234", C::EnvironmentDump},           {"FOO_BAR=1234 make build", std::nullopt},
      {"## Private Prompt\nhello", C::PrivatePrompt}, {"hello world", std::nullopt},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto& c = cases[(i + t) % cases.size()];
        if (classify_text(c.first) != c.second) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv::core::secrets
