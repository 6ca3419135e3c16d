#include "runtime/onboarding/authority_candidates.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "runtime/onboarding/decision_folders.hpp"
#include "source/decisions/decision_folder.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::onboarding::AuthorityCandidate,
                  .fields = {field<&R::adapter>(), field<&R::domain>(), field<&R::path>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;

struct CandidatePath {
  std::string_view path;
  // Taken only when the folder holds decision records: its name alone does not say it holds decisions.
  bool by_content = false;
};

struct CandidateDomain {
  std::string_view domain;
  std::string_view adapter;
  std::vector<CandidatePath> paths;  // in the order tried
};

const std::vector<CandidateDomain>& candidate_table() {
  static const std::vector<CandidateDomain> table = {
      {"goal", "markdown-heading-v1", {{"GOALS.md"}, {"docs/GOALS.md"}}},
      {"plan", "markdown-heading-v1", {{"PLAN.md"}, {"docs/PLAN.md"}}},
      {"rules", "markdown-rules-v1", {{"RULES.md"}, {"docs/RULES.md"}}},
      {"ledger",
       "yaml-ledger-v1",
       {{"ledger/work-ledger.yaml"},
        {"work-ledger.yaml"},
        {"ledger.yaml"},
        {"ledger/work-ledger.yml"},
        {"work-ledger.yml"}}},
      // The folders that ADR tools and templates name by default; a nested one before the folder around it.
      // A top-level "decisions" may as well be a package of code.
      {"decisions",
       "markdown-directory-v1",
       {{"docs/decisions"},
        {"docs/adr"},
        {"docs/rfc"},
        {"adr"},
        {"decisions", true},
        {"doc/adr"},
        {"doc/decisions"},
        {"docs/architecture/decisions"},
        {"doc/architecture/decisions"},
        {"architecture/decisions"},
        {"docs/architecture", true}}},
  };
  return table;
}

constexpr std::string_view kDecisions = "decisions";
constexpr std::string_view kDirectoryAdapter = "markdown-directory-v1";

// One of two folder paths lies inside the other (or both are the same).
bool nested(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

// `inner` is `outer` or lies inside it.
bool inside_folder(std::string_view inner, std::string_view outer) {
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// A surveyed folder that a decisions source may be proposed for: mostly decision records, some of them
// its own (a folder that only holds folders of records leaves them to be proposed one by one).
bool proposable(const SurveyedFolder& folder) {
  return holds_decision_records(folder) && folder.direct_decision_like > 0;
}

const SurveyedFolder* surveyed(const DecisionSurvey& survey, std::string_view path) {
  auto it = std::ranges::find(survey.folders, path, &SurveyedFolder::path);
  return it == survey.folders.end() ? nullptr : &*it;
}

// The folders with decision records of their own that no taken decisions folder reads, and the
// table folders passed over for what they hold, by path.
std::vector<PassedDecisionFolder> passed_folders(const DecisionSurvey& survey,
                                                 const std::vector<std::string>& taken,
                                                 std::vector<PassedDecisionFolder> passed) {
  for (const SurveyedFolder& folder : survey.folders) {
    if (folder.direct_decision_like == 0) continue;
    if (std::ranges::any_of(taken, [&](const std::string& t) { return inside_folder(folder.path, t); }))
      continue;
    if (std::ranges::find(passed, folder.path, &PassedDecisionFolder::path) != passed.end()) continue;
    PassedDecisionFolder left{
        .path = folder.path, .records = folder.records, .decision_like = folder.decision_like};
    auto within =
        std::ranges::find_if(taken, [&](const std::string& t) { return inside_folder(t, folder.path); });
    if (within != taken.end()) left.around = *within;
    passed.push_back(std::move(left));
  }
  std::ranges::sort(passed, {}, &PassedDecisionFolder::path);
  return passed;
}

std::string project_name(const fs::path& root) {
  const std::string last = root.filename().string();
  if (last.empty() || !core::text::is_valid_utf8(last)) return std::string(kDefaultProjectName);
  return last;
}

}  // namespace

bool is_candidate_entry(const fs::path& root, std::string_view domain, std::string_view path) {
  std::error_code ec;
  const fs::file_status status = fs::status(root / path, ec);
  if (ec) return false;
  return domain == kDecisions ? fs::is_directory(status) : fs::is_regular_file(status);
}

AuthorityCandidates collect_authority_candidates(const fs::path& root) {
  AuthorityCandidates out;
  std::vector<source::manifest::SourceSpec> sources;
  auto take = [&](std::string_view domain, std::string_view adapter, std::string_view path) {
    out.candidates.push_back({std::string(adapter), std::string(domain), std::string(path)});
    sources.push_back({.domain = std::string(domain),
                       .role = domain == kDecisions ? "supporting" : "primary",
                       .path = std::string(path),
                       .adapter = std::string(adapter)});
  };
  const DecisionSurvey survey = survey_documentation_folders(root);
  out.decision_survey_truncated = survey.truncated;
  std::vector<std::string> taken_folders;
  std::vector<PassedDecisionFolder> passed;
  // The folder the project names for its decision records comes before the folders named by default.
  const std::optional<std::string> adr_dir = adr_dir_folder(root);
  for (const CandidateDomain& d : candidate_table()) {
    size_t found = 0;
    std::vector<CandidatePath> paths = d.paths;
    if (d.domain == kDecisions && adr_dir) paths.insert(paths.begin(), CandidatePath{*adr_dir});
    for (const CandidatePath& candidate : paths) {
      const std::string_view path = candidate.path;
      if (!is_candidate_entry(root, d.domain, path)) continue;
      // A decisions folder inside another (or around it) would list the same records twice.
      if (std::ranges::any_of(taken_folders, [&](std::string_view other) { return nested(path, other); }))
        continue;
      if (candidate.by_content) {
        const SurveyedFolder* folder = surveyed(survey, path);
        if (folder == nullptr || !proposable(*folder)) {
          passed.push_back({.path = std::string(path),
                            .records = folder ? folder->records : 0,
                            .decision_like = folder ? folder->decision_like : 0});
          continue;
        }
      }
      if (d.domain == kDecisions) taken_folders.emplace_back(path);
      ++found;
      take(d.domain, d.adapter, path);
    }
    if (found > 1 && d.domain != kDecisions) out.ambiguous_domains.emplace_back(d.domain);
  }
  // The surveyed folders of decision records, each before the folders inside it; a documentation folder
  // itself is never taken whole (its plans and guides would be read as decisions).
  for (const SurveyedFolder& folder : survey.folders) {
    if (folder.path.find('/') == std::string::npos || !proposable(folder)) continue;
    if (std::ranges::any_of(taken_folders,
                            [&](std::string_view other) { return nested(folder.path, other); }))
      continue;
    taken_folders.push_back(folder.path);
    take(kDecisions, kDirectoryAdapter, folder.path);
  }
  out.passed_decision_folders = passed_folders(survey, taken_folders, std::move(passed));
  if (!sources.empty() && out.ambiguous_domains.empty())
    out.manifest =
        source::manifest::Manifest{.project = {.name = project_name(root)}, .sources = std::move(sources)};
  return out;
}

std::vector<UnmappedDecisionFolder> unmapped_decision_folders(const fs::path& root,
                                                              const source::manifest::Manifest& manifest) {
  // A document by its place: the file (on disk) or the path in the tree (in Git), relative to the root.
  const auto place = [&](const source::locator::SourceLocator& location) {
    if (const auto* file = std::get_if<source::locator::FileLocator>(&location))
      return file->path.lexically_relative(root).generic_string();
    return fs::path(std::get<source::locator::GitLocator>(location).path).lexically_normal().generic_string();
  };
  std::set<std::string> read;
  for (const source::manifest::SourceSpec& spec : manifest.sources) {
    if (spec.domain != kDecisions || spec.adapter != kDirectoryAdapter) continue;
    auto listed = source::decisions::list_decision_files(root, manifest, spec);
    if (!listed) continue;
    for (const source::locator::SourceLocator& location : *listed) read.insert(place(location));
  }
  std::vector<UnmappedDecisionFolder> out;
  for (const AuthorityCandidate& candidate : collect_authority_candidates(root).candidates) {
    if (candidate.domain != kDecisions) continue;
    const source::manifest::SourceSpec proposed{.domain = candidate.domain,
                                                .role = "supporting",
                                                .path = candidate.path,
                                                .adapter = candidate.adapter};
    auto listed = source::decisions::list_decision_files(root, manifest, proposed);
    if (!listed || listed->empty()) continue;
    if (std::ranges::none_of(*listed, [&](const auto& location) { return read.contains(place(location)); }))
      out.push_back({.path = candidate.path, .records = listed->size()});
  }
  return out;
}

std::string unmapped_decision_folder_text(const UnmappedDecisionFolder& folder) {
  return fmt::format(
      "{0} is a folder init proposes for decision records ({1} Markdown record{2}), and no decisions source "
      "of .kiv/project.toml reads it. To read it as decisions, add it with kiv source configure --manifest "
      "<copy>, the copy of .kiv/project.toml with one more [[sources]] table: domain = \"decisions\", role = "
      "\"supporting\", path = \"{0}\", adapter = \"markdown-directory-v1\".",
      folder.path, folder.records, folder.records == 1 ? "" : "s");
}

core::Error ambiguous_candidates_message(const std::vector<std::string>& ambiguous_domains) {
  if (ambiguous_domains.empty())
    return core::Error::invalid_input("no source candidates; supply an explicit --manifest");
  return core::Error::invalid_input(
      fmt::format("multiple authority candidates for {}; supply an explicit --manifest",
                  fmt::join(ambiguous_domains, ", ")));
}

}  // namespace kiv::runtime::onboarding
