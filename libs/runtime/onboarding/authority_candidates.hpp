// The manifest a project without one is offered: documents found at the
// well-known places of the project root (GOALS.md, PLAN.md, RULES.md, a work
// ledger, decision directories), one source each. A domain found at two places
// is ambiguous and no manifest is offered, except decisions, whose every
// directory becomes a supporting source. Only metadata is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::onboarding {

struct AuthorityCandidate {
  std::string adapter;
  std::string domain;
  std::string path;  // as in the table, "/"-separated, relative to the root
  bool operator==(const AuthorityCandidate&) const = default;
};

struct AuthorityCandidates {
  std::vector<AuthorityCandidate> candidates;  // table order
  std::optional<source::manifest::Manifest> manifest;
  std::vector<std::string> ambiguous_domains;  // table order
};

// The name of a proposed manifest's project when the root has no usable last component.
inline constexpr std::string_view kDefaultProjectName = "KIV project";

// Never fails: what cannot be read is no candidate.
AuthorityCandidates collect_authority_candidates(const std::filesystem::path& root);

// A decisions candidate is a directory, any other a regular file; links are followed.
bool is_candidate_entry(const std::filesystem::path& root, std::string_view domain, std::string_view path);

// InvalidInput "multiple authority candidates for <domains>; supply an explicit
// --manifest", or "no source candidates; supply an explicit --manifest".
core::Error ambiguous_candidates_message(const std::vector<std::string>& ambiguous_domains);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::AuthorityCandidate);
}  // namespace kiv::core::codec
