#include "runtime/onboarding/authority_candidates.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::onboarding::AuthorityCandidate,
                  .fields = {field<&R::adapter>(), field<&R::domain>(), field<&R::path>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;

struct CandidateDomain {
  std::string_view domain;
  std::string_view adapter;
  std::vector<std::string_view> paths;  // in the order tried
};

const std::vector<CandidateDomain>& candidate_table() {
  static const std::vector<CandidateDomain> table = {
      {"goal", "markdown-heading-v1", {"GOALS.md", "docs/GOALS.md"}},
      {"plan", "markdown-heading-v1", {"PLAN.md", "docs/PLAN.md"}},
      {"rules", "markdown-rules-v1", {"RULES.md", "docs/RULES.md"}},
      {"ledger",
       "yaml-ledger-v1",
       {"ledger/work-ledger.yaml", "work-ledger.yaml", "ledger.yaml", "ledger/work-ledger.yml",
        "work-ledger.yml"}},
      // The folders that ADR tools and templates name by default; a nested one before the folder around it.
      {"decisions",
       "markdown-directory-v1",
       {"docs/decisions", "docs/adr", "docs/rfc", "adr", "doc/adr", "doc/decisions",
        "docs/architecture/decisions", "doc/architecture/decisions", "docs/architecture"}},
  };
  return table;
}

constexpr std::string_view kDecisions = "decisions";

// One of two folder paths lies inside the other (or both are the same).
bool nested(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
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
  for (const CandidateDomain& d : candidate_table()) {
    size_t found = 0;
    std::vector<std::string_view> taken;
    for (std::string_view path : d.paths) {
      if (!is_candidate_entry(root, d.domain, path)) continue;
      // A decisions folder inside another (or around it) would list the same records twice.
      if (std::ranges::any_of(taken, [&](std::string_view other) { return nested(path, other); })) continue;
      taken.push_back(path);
      ++found;
      out.candidates.push_back({std::string(d.adapter), std::string(d.domain), std::string(path)});
      sources.push_back({.domain = std::string(d.domain),
                         .role = d.domain == kDecisions ? "supporting" : "primary",
                         .path = std::string(path),
                         .adapter = std::string(d.adapter)});
    }
    if (found > 1 && d.domain != kDecisions) out.ambiguous_domains.emplace_back(d.domain);
  }
  if (!sources.empty() && out.ambiguous_domains.empty())
    out.manifest =
        source::manifest::Manifest{.project = {.name = project_name(root)}, .sources = std::move(sources)};
  return out;
}

core::Error ambiguous_candidates_message(const std::vector<std::string>& ambiguous_domains) {
  if (ambiguous_domains.empty())
    return core::Error::invalid_input("no source candidates; supply an explicit --manifest");
  return core::Error::invalid_input(
      fmt::format("multiple authority candidates for {}; supply an explicit --manifest",
                  fmt::join(ambiguous_domains, ", ")));
}

}  // namespace kiv::runtime::onboarding
