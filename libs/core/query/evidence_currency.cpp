#include "core/query/evidence_currency.hpp"

#include <map>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/names.hpp"
#include "core/text.hpp"

namespace kiv::core::query {

namespace {

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

bool is_git_object_id(std::string_view t) {
  return git::is_full_commit_sha(t);
}

std::vector<std::string> missing_evidence_bindings(const Evidence& e) {
  std::vector<std::string> missing;
  if (e.scope.empty()) missing.emplace_back("scope");
  if (text::is_blank(e.locator)) missing.emplace_back("report");
  if (!e.sha256 || !hash::is_sha256_hex(*e.sha256)) missing.emplace_back("sha256");
  if (!e.source_sha || !is_git_object_id(*e.source_sha)) missing.emplace_back("source_sha");
  if (!e.command || text::is_blank(*e.command)) missing.emplace_back("command");
  if (!e.verified_at) missing.emplace_back("verified_at");
  return missing;
}

EvidenceCurrencyReport assess_evidence_currency(const Evidence& e,
                                                std::optional<SourceFreshness> source_freshness,
                                                const std::optional<std::string>& requested_sha,
                                                const std::optional<std::string>& requested_branch) {
  EvidenceCurrencyReport r{e, source_freshness, missing_evidence_bindings(e), {}, EvidenceCurrency::Unknown};
  // Branch ids are ULIDs: the same id in another letter case is the same branch.
  bool same_branch =
      e.branch_id ? (requested_branch && text::equal_ignoring_ascii_case(*e.branch_id, *requested_branch))
                  : !requested_branch;
  if (!same_branch) {
    r.reasons.emplace_back("evidence belongs to a different branch");
    r.currency = EvidenceCurrency::Historical;
  } else if (e.source_sha && requested_sha) {
    if (!is_git_object_id(*e.source_sha) || !is_git_object_id(*requested_sha)) {
      r.reasons.emplace_back("source SHA is not a full hash");
      r.currency = EvidenceCurrency::Unknown;
    } else if (!text::equal_ignoring_ascii_case(*e.source_sha, *requested_sha)) {
      r.reasons.emplace_back("evidence was recorded for a different source SHA");
      r.currency = EvidenceCurrency::Historical;
    } else if (source_freshness && *source_freshness != SourceFreshness::Fresh) {
      r.reasons.emplace_back("evidence source is not fresh");
      r.currency = EvidenceCurrency::Unknown;
    } else {
      r.currency = EvidenceCurrency::Current;
    }
  } else {
    r.reasons.emplace_back("both recorded and requested source SHA are needed to determine currency");
    r.currency = EvidenceCurrency::Unknown;
  }
  return r;
}

Json evidence_currency_by_locator(const std::vector<EvidenceCurrencyReport>& reports) {
  std::map<std::string, Json> groups;  // byte order of locators
  for (const auto& r : reports) {
    const Evidence& e = r.evidence;
    Json record = Json::object();
    record["external_key"] = e.external_key;
    record["evidence_type"] = e.evidence_type;
    record["level"] = codec::to_json(e.level);
    record["currency"] = codec::evidence_currency_to_value(r.currency);
    record["missing_bindings"] = r.missing_bindings;
    record["reasons"] = r.reasons;
    record["sha256"] = optional_text(e.sha256);
    record["source_sha"] = optional_text(e.source_sha);
    record["scope"] = e.scope;
    record["branch_id"] = optional_text(e.branch_id);
    record["source_ref"] = e.source_ref ? codec::to_json(*e.source_ref) : Json(nullptr);
    record["verified_at"] = e.verified_at ? Json(*e.verified_at) : Json(nullptr);
    auto [it, inserted] = groups.try_emplace(e.locator, Json::array());
    it->second.push_back(std::move(record));
  }
  Json out = Json::array();
  for (auto& [locator, records] : groups) {
    Json g = Json::object();
    g["locator"] = locator;
    g["records"] = std::move(records);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace kiv::core::query

namespace kiv::core::codec {

Json evidence_currency_to_value(query::EvidenceCurrency c) {
  switch (c) {
    case query::EvidenceCurrency::Current:
      return Json("current");
    case query::EvidenceCurrency::Historical:
      return Json("historical");
    default:
      return Json("unknown");
  }
}

}  // namespace kiv::core::codec
