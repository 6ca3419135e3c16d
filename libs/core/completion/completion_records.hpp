// Records of completion on engineering evidence: the request an agent makes
// (CompletionInput), the immutable binding the runtime freezes from it
// (CompletionBinding), and the verification report with its checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/ledger.hpp"

namespace kiv::core::completion {

// One acceptance criterion and the texts that name the evidence backing it.
struct AcceptanceEvidenceRequest {
  std::string criterion;
  std::vector<std::string> evidence;
  bool operator==(const AcceptanceEvidenceRequest&) const = default;
};

struct CompletionInput {
  uint32_t version = 0;
  std::string source_sha;
  EvidenceLevel minimum_level = EvidenceLevel::LocallyVerified;
  std::vector<AcceptanceEvidenceRequest> acceptance;
  std::vector<std::string> required_evidence;
  bool operator==(const CompletionInput&) const = default;
};

// One criterion and the ids of the bound evidence records backing it.
struct AcceptanceEvidenceBinding {
  std::string criterion;
  std::vector<std::string> evidence;  // ULIDs
  bool operator==(const AcceptanceEvidenceBinding&) const = default;
};

struct CompletionBinding {
  uint32_t version = 0;
  std::string source_sha;
  EvidenceLevel minimum_level = EvidenceLevel::LocallyVerified;
  std::vector<AcceptanceEvidenceBinding> acceptance;
  std::vector<Evidence> evidence;
  bool operator==(const CompletionBinding&) const = default;
};

struct CompletionCheck {
  std::string name;
  bool passed = false;
  std::string details;
  std::vector<std::string> criteria;
  bool operator==(const CompletionCheck&) const = default;
};

struct CompletionReport {
  uint32_t version = 0;
  std::string work_item;
  std::string source_sha;
  std::string command;
  std::vector<std::string> scope;
  int64_t verified_at = 0;
  std::vector<CompletionCheck> checks;
  bool operator==(const CompletionReport&) const = default;
};

}  // namespace kiv::core::completion

namespace kiv::core::codec {

KIV_RECORD(completion::AcceptanceEvidenceRequest);
KIV_RECORD(completion::CompletionInput);
KIV_RECORD(completion::AcceptanceEvidenceBinding);
KIV_RECORD(completion::CompletionBinding);
KIV_RECORD(completion::CompletionCheck);
KIV_RECORD(completion::CompletionReport);

}  // namespace kiv::core::codec
