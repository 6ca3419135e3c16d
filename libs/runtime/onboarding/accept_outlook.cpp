/*
 * Answers two separate questions about an intake plan, and in both a source or store that cannot
 * be resolved or opened yields less output, not an error. For the files read, a planned source
 * supplies its own path and other sources go through their adapter, with the labels gathered in
 * one set. For the refusal, the plan's JSON only decides whether to look; the text itself is built
 * from what the store under the root records.
 */
#include "runtime/onboarding/accept_outlook.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "runtime/read_opening.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/project/project_lookup.hpp"
#include "store/sources/root_rebinding.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The project-relative text of a location the plan reads.
std::optional<std::string> read_path(const fs::path& root, const source::locator::SourceLocator& location) {
  if (const auto* git = std::get_if<source::locator::GitLocator>(&location))
    return source::access::path_label(fs::path(git->path).lexically_normal());
  const fs::path& file = std::get<source::locator::FileLocator>(location).path;
  // The comparison is purely lexical and follows no links, so the root and the location must be
  // spelled from the same base. With root /p, /p/docs/../a.md gives a.md, while /q/a.md gives
  // ../q/a.md and is dropped below.
  const fs::path relative = file.lexically_normal().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return source::access::path_label(relative);
}

// The preflight refused the plan because the store records the project for another root.
bool preflight_found_elsewhere(const Json& plan) {
  const Json issues = member_or_null(member_or_null(plan, "semantic"), "issues");
  if (!issues.is_array()) return false;
  return std::ranges::any_of(issues, [](const Json& issue) {
    const Json message = member_or_null(member_or_null(issue, "error"), "message");
    // The kind of refusal is recognised by wording shared through the constant, so the message
    // must keep containing it. The is_string test has to stay ahead of get_ref, which needs a
    // string.
    return member_or_null(issue, "domain") == Json("project") && message.is_string() &&
           message.get_ref<const std::string&>().find(store::sources::kRecordedElsewhereWords) !=
               std::string::npos;
  });
}

}  // namespace

std::set<std::string> files_read_by_sources(const fs::path& root, const source::manifest::Manifest& manifest,
                                            const PlannedFiles& planned) {
  std::set<std::string> files;
  for (const source::manifest::SourceSpec& spec : manifest.sources) {
    // The lookup uses the path as the manifest spells it; only the label is normalised, so
    // ./PLAN.md is looked up as written but reported as PLAN.md.
    if (spec.path && planned.contains(*spec.path)) {
      files.insert(source::access::path_label(fs::path(*spec.path).lexically_normal()));
      continue;
    }
    auto adapter = source::adapters::adapter_for_id(spec.adapter);
    if (!adapter) continue;
    auto locations = (*adapter)->resolve_locations(root, manifest, spec);
    if (!locations) continue;
    for (const source::locator::SourceLocator& location : *locations)
      if (std::optional<std::string> path = read_path(root, location)) files.insert(std::move(*path));
  }
  return files;
}

std::optional<RecordedElsewhereRoad> recorded_elsewhere_road(const fs::path& root, const Json& plan) {
  // Both tests need only the plan, so the store is opened only for a plan refused on this ground.
  if (member_or_null(plan, "can_apply") == Json(true) || !preflight_found_elsewhere(plan))
    return std::nullopt;
  auto store = open_project_rows_store(root / ".kiv" / "state.db");
  if (!store) return std::nullopt;
  const std::optional<source::project::RecordedElsewhere> elsewhere =
      source::project::find_recorded_elsewhere(*store, root);
  if (!elsewhere) return std::nullopt;
  RecordedElsewhereRoad road{.refusal = store::sources::recorded_elsewhere_text(
                                 elsewhere->project, elsewhere->standing, root.string())};
  if (elsewhere->standing == store::sources::RecordedRootStanding::Moved)
    road.rebind = store::sources::rebind_root_command(elsewhere->project);
  return road;
}

}  // namespace kiv::runtime::onboarding
