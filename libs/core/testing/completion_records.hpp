// Builders of well-formed completion records shared by the completion and
// work-action tests.
#pragma once

#include <string>

#include "core/completion/completion_records.hpp"

namespace kiv::core::testing {

// Forty hex digits, shared by the binding and its evidence so that both name the same source
// commit.
inline const std::string kSha40 = "0123456789abcdef0123456789abcdef01234567";
// The two ids differ only in their last character, which is what tells the records apart.
inline const std::string kEvidenceA = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
inline const std::string kEvidenceB = "01ARZ3NDEKTSV4RRFFQ69G5FA2";

inline Evidence bound_evidence(const std::string& id, EvidenceLevel level, std::string locator) {
  Evidence e;
  e.id = id;
  e.project_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // Takes the id from its 26th character on, so kEvidenceA gives "E-1" and kEvidenceB "E-2"; an id
  // under 25 characters makes substr throw.
  e.external_key = "E-" + id.substr(25);
  e.evidence_type = "test";
  e.level = level;
  e.summary = "ran the suite";
  e.locator = std::move(locator);
  e.sha256 = std::string(64, 'c');
  e.source_sha = kSha40;
  e.command = "make test";
  e.scope = {"src/"};
  e.verified_at = 100;
  return e;
}

// Two criteria, each backed by its own record.
inline completion::CompletionBinding valid_binding() {
  completion::CompletionBinding b;
  b.version = 1;
  b.source_sha = kSha40;
  b.minimum_level = EvidenceLevel::LocallyVerified;
  // These ids must match those of the records below.
  b.acceptance = {{"builds", {kEvidenceA}}, {"tests pass", {kEvidenceB}}};
  // The second record sits exactly at the minimum level.
  b.evidence = {bound_evidence(kEvidenceA, EvidenceLevel::ReleaseCandidate, "reports/build.json"),
                bound_evidence(kEvidenceB, EvidenceLevel::LocallyVerified, "reports/test.json")};
  return b;
}

}  // namespace kiv::core::testing
