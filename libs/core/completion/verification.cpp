/*
 * Decides whether a verification report may stand for its evidence record. The report must first
 * agree with the record on source, command, scope and time, and only then are its checks examined;
 * both failures come back as evidence_missing with different texts. Nothing is stored, and the
 * current time comes in as an argument.
 */
#include "core/completion/verification.hpp"

#include <algorithm>
#include <set>

#include "core/completion/acceptance.hpp"
#include "core/text.hpp"

namespace kiv::core::completion {

namespace {

// Optional fields of the evidence are required here: a record without a source SHA, command or
// verification time cannot back a report.
bool binding_agrees(const CompletionReport& r, const Evidence& e, std::string_view expected_work_item,
                    int64_t now_ms) {
  if (r.version != 1 || r.work_item != expected_work_item) return false;
  if (!is_full_source_sha(r.source_sha)) return false;
  if (!e.source_sha || !source_shas_agree(*e.source_sha, r.source_sha)) return false;
  if (!e.command || r.command != *e.command || text::is_blank(r.command)) return false;
  // Compared as sets, so order and repeats do not matter: {"b", "a"} agrees with {"a", "b", "a"}.
  if (std::set<std::string>(r.scope.begin(), r.scope.end()) !=
      std::set<std::string>(e.scope.begin(), e.scope.end()))
    return false;
  // Both ends are allowed: 0 and now_ms itself pass, now_ms + 1 does not.
  if (r.verified_at < 0 || r.verified_at > now_ms) return false;
  if (!e.verified_at || *e.verified_at != r.verified_at) return false;
  return true;
}

bool checks_hold(const CompletionReport& r, const std::vector<std::string>& current_acceptance) {
  if (r.checks.empty()) return false;
  // Views into the report's own strings, which outlive this set.
  std::set<std::string_view> names;
  for (const auto& c : r.checks) {
    if (!c.passed || text::is_blank(c.name) || text::is_blank(c.details)) return false;
    // A check may list no criteria at all, but each one it lists must still be current.
    for (const auto& criterion : c.criteria)
      if (std::find(current_acceptance.begin(), current_acceptance.end(), criterion) ==
          current_acceptance.end())
        return false;
    if (!names.insert(c.name).second) return false;
  }
  return true;
}

}  // namespace

Status validate_verification_report(const CompletionReport& report, const Evidence& evidence,
                                    std::string_view expected_work_item,
                                    const std::vector<std::string>& current_acceptance, int64_t now_ms) {
  // Runs first, so a report that fails on both counts gets the binding message.
  if (!binding_agrees(report, evidence, expected_work_item, now_ms))
    return fail(
        Error::evidence_missing("verification report disagrees with its work, source SHA, command, scope or "
                                "verification-time binding"));
  if (!checks_hold(report, current_acceptance))
    return fail(Error::evidence_missing(
        "verification report requires uniquely named passing checks with details and current acceptance "
        "references"));
  return {};
}

// Does not validate the report; a caller that needs the checks to hold must run
// validate_verification_report as well.
bool find_acceptance_reference(const CompletionReport& report, std::string_view criterion) {
  for (const auto& c : report.checks)
    if (c.passed && std::find(c.criteria.begin(), c.criteria.end(), criterion) != c.criteria.end())
      return true;
  return false;
}

}  // namespace kiv::core::completion
