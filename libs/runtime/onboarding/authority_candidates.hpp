// The manifest a project without one is offered: documents found at the
// well-known places of the project root (GOALS.md, PLAN.md, RULES.md, a work
// ledger, decision directories), one source each. A domain found at two places
// is ambiguous and no manifest is offered, except decisions, whose every
// directory becomes a supporting source. The folder a `.adr-dir` file names
// comes first among them, then the decision folders named by the table;
// beside them the documentation folders are surveyed for folders of decision
// records (decision_folders.hpp); a folder of other documents is not taken,
// and a folder of decision records that no proposed source reads is named.
// Only metadata is read, `.adr-dir`, and the first bytes of the surveyed
// records.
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

// A folder the candidates leave out of the decisions sources although it
// may hold decision records: a table folder taken only for what it holds
// that holds other documents, or a surveyed folder with decision records
// that no proposed decisions folder reads. `around` names the proposed folder
// inside it, whose source reads only its own.
struct PassedDecisionFolder {
  std::string path;  // relative to the root, "/"-separated
  uint64_t records = 0;
  uint64_t decision_like = 0;
  std::optional<std::string> around;
  bool operator==(const PassedDecisionFolder&) const = default;
};

struct AuthorityCandidates {
  std::vector<AuthorityCandidate> candidates;  // table order, then the surveyed decision folders
  std::optional<source::manifest::Manifest> manifest;
  std::vector<std::string> ambiguous_domains;                 // table order
  std::vector<PassedDecisionFolder> passed_decision_folders;  // by path
  // The survey of the documentation folders stopped at one of its bounds.
  bool decision_survey_truncated = false;
};

// A folder a fresh scan proposes as a decisions source whose records a
// mapping leaves unread: none of the `records` the folder's own source would
// read is read by one of the mapping's decisions sources.
struct UnmappedDecisionFolder {
  std::string path;  // relative to the root, "/"-separated
  uint64_t records = 0;
  bool operator==(const UnmappedDecisionFolder&) const = default;
};

// The decisions folders collect_authority_candidates proposes for the
// canonical `root` that no decisions source of `manifest` reads a record of,
// in the scan's order: what a mapping made before the scan knew them (or
// chosen without them) leaves out. A folder that lists no record, or one
// that a mapped source reads in part (by its own choice of options), says
// nothing; a mapped source that cannot be listed reads nothing.
std::vector<UnmappedDecisionFolder> unmapped_decision_folders(const std::filesystem::path& root,
                                                              const source::manifest::Manifest& manifest);

// What an initialised project's `init` says of such a folder: that it is not
// read, and the `source configure` road that adds it.
std::string unmapped_decision_folder_text(const UnmappedDecisionFolder& folder);

// The name of a proposed manifest's project when the root has no usable last component.
inline constexpr std::string_view kDefaultProjectName = "KIV project";

// Never fails: what cannot be read is no candidate.
AuthorityCandidates collect_authority_candidates(const std::filesystem::path& root);

// A decisions candidate is a directory, any other a regular file; links are followed. (A table
// folder taken only for what it holds must also hold decision records; collect_authority_candidates
// tells.)
bool is_candidate_entry(const std::filesystem::path& root, std::string_view domain, std::string_view path);

// InvalidInput "multiple authority candidates for <domains>; supply an explicit
// --manifest", or "no source candidates; supply an explicit --manifest".
core::Error ambiguous_candidates_message(const std::vector<std::string>& ambiguous_domains);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::AuthorityCandidate);
}  // namespace kiv::core::codec
