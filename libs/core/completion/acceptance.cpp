#include "core/completion/acceptance.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/query/evidence_currency.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"

namespace kiv::core::completion {

namespace {

constexpr size_t kMaxReferences = 100;
constexpr size_t kMaxReferenceBytes = kMaxEvidenceReferenceBytes;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool mentions_locator(const Json& entry, const std::string& locator) {
  if (entry.is_string()) return entry.get_ref<const std::string&>() == locator;
  if (!entry.is_object()) return false;
  for (const char* key : {"locator", "path"}) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == locator) return true;
  }
  return false;
}

}  // namespace

bool is_full_source_sha(std::string_view sha) {
  return query::is_git_object_id(sha);
}

bool source_shas_agree(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_acceptable_minimum(EvidenceLevel level) {
  return level != EvidenceLevel::Unknown && level >= EvidenceLevel::LocallyVerified;
}

bool meets_level(EvidenceLevel level, EvidenceLevel minimum) {
  return level != EvidenceLevel::Unknown && minimum != EvidenceLevel::Unknown && level >= minimum;
}

Status validate_acceptance_criteria(const std::vector<std::string>& criteria) {
  std::set<std::string_view> seen;
  bool ok = !criteria.empty();
  for (const auto& c : criteria) {
    if (!ok) break;
    if (text::is_blank(c) || !seen.insert(c).second) ok = false;
  }
  if (!ok)
    return fail(Error::evidence_missing(
        "source acceptance must be nonempty, unambiguous criteria before work can complete"));
  return {};
}

Status validate_completion_evidence(const CompletionInput& input, const WorkItem& item) {
  return validate_completion_evidence(input, item.acceptance);
}

Status validate_completion_evidence(const CompletionInput& input,
                                    const std::vector<std::string>& item_acceptance) {
  if (input.version != 1 || !is_full_source_sha(input.source_sha) ||
      !is_acceptable_minimum(input.minimum_level))
    return fail(Error::invalid_input(std::string(kCompletionTermsRule)));
  KIV_TRY(validate_acceptance_criteria(item_acceptance));

  std::set<std::string_view> requested;
  bool one_to_one = true;
  for (const auto& entry : input.acceptance) {
    if (!requested.insert(entry.criterion).second || entry.evidence.empty()) one_to_one = false;
  }
  std::set<std::string_view> current(item_acceptance.begin(), item_acceptance.end());
  if (!one_to_one || requested != current)
    return fail(
        Error::evidence_missing("completion must map every source acceptance criterion exactly once to "
                                "nonempty evidence references"));

  auto refs = collect_evidence_refs(input);
  if (refs.empty() || refs.size() > kMaxReferences || has_unbounded_reference(refs))
    return fail(Error::invalid_input(std::string(kEvidenceReferencesRule)));
  return {};
}

std::set<std::string> collect_evidence_refs(const CompletionInput& input) {
  std::set<std::string> refs;
  for (const auto& entry : input.acceptance) refs.insert(entry.evidence.begin(), entry.evidence.end());
  refs.insert(input.required_evidence.begin(), input.required_evidence.end());
  return refs;
}

bool has_unbounded_reference(const std::set<std::string>& refs) {
  for (const auto& r : refs)
    if (text::is_blank(r) || r.size() > kMaxReferenceBytes) return true;
  return false;
}

std::string format_evidence_lacks(std::string_view id, std::string_view names) {
  return fmt::format("evidence {} lacks {}", id, names);
}

Status check_acceptance_mapping(const CompletionBinding& b) {
  if (b.version != 1 || !is_full_source_sha(b.source_sha) || !is_acceptable_minimum(b.minimum_level))
    return fail(Error::invalid_input("invalid completion binding version, SHA or minimum level"));

  // Ids are ULIDs: the same id in another letter case is the same record.
  std::set<std::string> ids;
  for (const auto& e : b.evidence) ids.insert(ulid::canonical(e.id));
  if (b.evidence.empty() || b.evidence.size() > kMaxReferences || ids.size() != b.evidence.size())
    return fail(Error::evidence_missing("completion needs 1..100 distinct bound evidence records"));

  std::vector<std::string> criteria;
  criteria.reserve(b.acceptance.size());
  for (const auto& entry : b.acceptance) criteria.push_back(entry.criterion);
  KIV_TRY(validate_acceptance_criteria(criteria));

  constexpr std::string_view kMappingFault = "acceptance mapping references missing or repeated evidence";
  for (const auto& entry : b.acceptance) {
    if (entry.evidence.empty())
      return fail(Error::evidence_missing(
          fmt::format("{}; criterion \"{}\" names no evidence", kMappingFault, entry.criterion)));
    std::set<std::string> named;
    for (const auto& id : entry.evidence) {
      std::string canon = ulid::canonical(id);
      if (!ids.contains(canon))
        return fail(Error::evidence_missing(
            fmt::format("{}; criterion \"{}\" names evidence {}, which the completion does not bind",
                        kMappingFault, entry.criterion, text::bounded_echo(id))));
      if (!named.insert(canon).second)
        return fail(Error::evidence_missing(fmt::format("{}; criterion \"{}\" names evidence {} twice",
                                                        kMappingFault, entry.criterion, canon)));
    }
  }

  for (const auto& e : b.evidence) {
    if (!meets_level(e.level, b.minimum_level) || !e.source_sha ||
        !source_shas_agree(*e.source_sha, b.source_sha))
      return fail(Error::evidence_missing(fmt::format(
          "evidence does not meet the bound level or source SHA; evidence {} is {} at source SHA {}, and the "
          "completion asks for {} or above at source SHA {}: record evidence of that source SHA and level "
          "(kiv evidence add) and map it instead",
          ulid::canonical(e.id), codec::enum_name(e.level), e.source_sha.value_or("none"),
          codec::enum_name(b.minimum_level), b.source_sha)));
    auto report = query::assess_evidence_currency(e, std::nullopt, b.source_sha, e.branch_id);
    if (!report.missing_bindings.empty())
      return fail(Error::evidence_missing(
          format_evidence_lacks(ulid::canonical(e.id), join(report.missing_bindings, ", "))));
  }
  return {};
}

Result<Json> build_completion_patch(const Json& record, const CompletionBinding& binding) {
  KIV_TRY(check_acceptance_mapping(binding));

  Json evidence = Json::array();
  if (record.is_object()) {
    auto it = record.find("evidence");
    if (it != record.end() && !it->is_null()) {
      if (!it->is_array())
        return fail(Error::mutation_unsupported("source evidence is not an appendable list"));
      evidence = *it;
    }
  }
  for (const auto& e : binding.evidence) {
    bool present = false;
    for (const auto& entry : evidence)
      if (mentions_locator(entry, e.locator)) present = true;
    if (!present) evidence.push_back(e.locator);
  }

  Json verification = Json::object();
  if (record.is_object()) {
    auto it = record.find("verification");
    if (it != record.end() && !it->is_null()) {
      if (!it->is_object())
        return fail(Error::mutation_unsupported("source verification metadata is not a mapping"));
      verification = *it;
    }
  }

  EvidenceLevel lowest = binding.evidence.front().level;
  for (const auto& e : binding.evidence)
    if (e.level < lowest) lowest = e.level;
  verification["evidence_level"] = codec::to_json(lowest);

  Json patch = Json::object();
  patch["status"] = "completed";
  patch["evidence"] = std::move(evidence);
  patch["verification"] = std::move(verification);
  if (record.is_object() && record.contains("evidence_level"))
    patch["evidence_level"] = codec::to_json(lowest);
  return patch;
}

}  // namespace kiv::core::completion
