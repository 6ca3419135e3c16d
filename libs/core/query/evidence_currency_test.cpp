/*
 * Tests how evidence is judged current, historical or unknown against a requested source SHA and
 * branch, which of its bindings are reported missing, and how the resulting reports are grouped
 * into JSON. Apart from one bare record, the evidence used here is a copy of a fully filled one
 * with a few fields changed, so a different result can be traced to that change. The last test
 * covers the length and character rules for git object ids.
 */
#include "core/query/evidence_currency.hpp"

#include <gtest/gtest.h>

namespace kiv::core::query {
namespace {

const std::string kSha40 = "0123456789abcdef0123456789abcdef01234567";
// Begins with the whole of kSha40, so comparing the two also shows that a shared prefix does not
// make hashes equal.
const std::string kSha64 = kSha40 + "0123456789abcdef01234567";
const std::string kB1 = "01ARZ3NDEKTSV4RRFFQ69G5FB1";
const std::string kB2 = "01ARZ3NDEKTSV4RRFFQ69G5FB2";

// Fills each binding that missing_evidence_bindings looks for, so that a test can spoil one and
// see just that one reported. The branch is left unset.
Evidence complete_evidence() {
  Evidence e;
  e.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  e.external_key = "E-1";
  e.evidence_type = "test";
  e.level = EvidenceLevel::LocallyVerified;
  e.locator = "reports/r.json";
  e.sha256 = std::string(64, 'a');
  e.source_sha = kSha40;
  e.command = "make test";
  e.scope = {"src/"};
  e.verified_at = 10;
  return e;
}

TEST(EvidenceCurrency, Table) {
  using C = EvidenceCurrency;
  // Hash comparison has to ignore letter case: the upper-case form of kSha40 is expected to count
  // as the same commit.
  std::string upper = kSha40;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::optional<std::string> recorded_sha;
    std::optional<std::string> branch;
    std::optional<SourceFreshness> freshness;
    std::optional<std::string> requested_sha;
    std::optional<std::string> requested_branch;
    C expected;
    const char* reason;
  };
  // An absent freshness does not prevent Current, but Stale does even when the SHAs are equal.
  // With equal SHAs, a branch given on one side only counts as a different branch, while no branch
  // on either side leaves the verdict to the SHA. A null reason stands for an empty reason list.
  const Case cases[] = {
      {kSha40, {}, {}, kSha64, {}, C::Historical, "evidence was recorded for a different source SHA"},
      {kSha40, {}, {}, upper, {}, C::Current, nullptr},
      {kSha40, {}, SourceFreshness::Fresh, upper, {}, C::Current, nullptr},
      {kSha40, {}, SourceFreshness::Stale, kSha40, {}, C::Unknown, "evidence source is not fresh"},
      {kSha40, {}, {}, "0123456789ab", {}, C::Unknown, "source SHA is not a full hash"},
      {std::nullopt,
       {},
       {},
       kSha40,
       {},
       C::Unknown,
       "both recorded and requested source SHA are needed to determine currency"},
      {kSha40,
       {},
       {},
       std::nullopt,
       {},
       C::Unknown,
       "both recorded and requested source SHA are needed to determine currency"},
      {kSha40, kB1, {}, kSha40, kB2, C::Historical, "evidence belongs to a different branch"},
      {kSha40, kB1, {}, kSha40, std::nullopt, C::Historical, "evidence belongs to a different branch"},
      {kSha40, std::nullopt, {}, kSha40, kB1, C::Historical, "evidence belongs to a different branch"},
      {kSha40, kB1, {}, kSha40, kB1, C::Current, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Evidence e = complete_evidence();
    e.source_sha = c.recorded_sha;
    e.branch_id = c.branch;
    auto r = query::assess_evidence_currency(e, c.freshness, c.requested_sha, c.requested_branch);
    EXPECT_EQ(r.currency, c.expected) << i;
    if (c.reason)
      EXPECT_EQ(r.reasons, std::vector<std::string>{c.reason}) << i;
    else
      EXPECT_TRUE(r.reasons.empty()) << i;
  }
}

TEST(EvidenceCurrency, MissingBindingsInFixedOrder) {
  Evidence e = complete_evidence();
  EXPECT_TRUE(query::missing_evidence_bindings(e).empty());
  // One character short of a SHA-256 digest, so the binding counts as missing although it is set.
  // Currency stays Current, because completeness and currency are judged separately.
  e.sha256 = std::string(63, 'a');
  auto r = query::assess_evidence_currency(e, std::nullopt, kSha40, std::nullopt);
  EXPECT_EQ(r.missing_bindings, std::vector<std::string>{"sha256"});
  EXPECT_EQ(r.currency, EvidenceCurrency::Current);
  // Blank text and a malformed hash count as missing just like unset fields. The expected vector
  // also fixes the order of the names.
  Evidence bare;
  bare.locator = " ";
  bare.source_sha = "abc";
  bare.command = "\t";
  EXPECT_EQ(query::missing_evidence_bindings(bare),
            (std::vector<std::string>{"scope", "report", "sha256", "source_sha", "command", "verified_at"}));
}

TEST(EvidenceCurrency, ListingGroupsByLocator) {
  Evidence a = complete_evidence();
  a.locator = "b.json";
  Evidence b = complete_evidence();
  b.locator = "a.json";
  b.external_key = "E-2";
  b.source_ref = SourceRef{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "plan.md", 1, "sha256:f", {}, {}, {}, {}};
  // Shares the locator b.json with the first record, so three reports must give two groups. The
  // a.json group comes first although its report is passed second.
  Evidence c = a;
  c.external_key = "E-3";
  auto reports = std::vector<EvidenceCurrencyReport>{
      query::assess_evidence_currency(a, std::nullopt, kSha40, std::nullopt),
      query::assess_evidence_currency(b, std::nullopt, kSha64, std::nullopt),
      query::assess_evidence_currency(c, std::nullopt, std::nullopt, std::nullopt)};
  Json out = query::evidence_currency_by_locator(reports);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["locator"], "a.json");
  EXPECT_EQ(out[1]["records"][0]["external_key"], "E-1");
  EXPECT_EQ(out[1]["records"][1]["currency"], "unknown");
  EXPECT_EQ(
      json::compact(out[0]["records"][0]),
      R"({"branch_id":null,"currency":"historical","evidence_type":"test","external_key":"E-2",)"
      R"("level":"locally_verified","missing_bindings":[],)"
      R"("reasons":["evidence was recorded for a different source SHA"],)"
      R"("scope":["src/"],"sha256":")" +
          std::string(64, 'a') +
          R"(","source_ref":{"end_line":null,)"
          R"("locator":"plan.md","pointer":null,"section_fingerprint":null,"source_fingerprint":"sha256:f",)"
          R"("source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","source_revision":1,"start_line":null},)"
          R"("source_sha":")" +
          kSha40 + R"(","verified_at":10})");
  // A number outside the enumerators must still encode as "unknown".
  EXPECT_EQ(codec::evidence_currency_to_value(static_cast<EvidenceCurrency>(7)), "unknown");
}

TEST(GitObjectId, Lengths) {
  EXPECT_TRUE(query::is_git_object_id(kSha40));
  EXPECT_TRUE(query::is_git_object_id(kSha64));
  EXPECT_FALSE(query::is_git_object_id(kSha40.substr(1)));
  // Has the right length of 40, so only the non-hex letter can cause the refusal.
  EXPECT_FALSE(query::is_git_object_id(kSha40.substr(1) + "g"));
}

}  // namespace
}  // namespace kiv::core::query
