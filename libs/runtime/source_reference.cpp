/*
 * Resolves a reference in two steps: first against the domains and locators of the project's
 * active sources, then as a source id.
 */
#include "runtime/source_reference.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <utility>
#include <vector>

#include "core/ulid.hpp"

namespace kiv::runtime {

core::Result<store::sources::SourceWithState> resolve_source_reference(const OpenedRead& read,
                                                                       const std::string& reference) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> active,
                 store::sources::list_active_sources(read.store, read.project.id));
  // Ordered by id, so the ambiguity message lists the ids in a steady order.
  std::map<std::string, store::records::Source> matched;
  for (store::records::Source& source : active) {
    if (source.domain == reference || source.locator == reference)
      matched.emplace(source.id, std::move(source));
  }
  // The state is true because the candidates came from the active list alone.
  if (matched.size() == 1) return store::sources::SourceWithState{std::move(matched.begin()->second), true};
  if (matched.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& [id, source] : matched) ids.push_back(id);
    return core::fail(core::Error::invalid_input(
        fmt::format("ambiguous source {}; specify one ID: {}", reference, fmt::join(ids, ", "))));
  }
  // Reached only without an active match, so a domain spelled like an id wins over that id.
  if (core::ulid::check_ulid_text(reference)) {
    auto found = store::sources::find_source_any_state(read.store, read.project.id, reference);
    if (found) return std::move(*found);
    // Only NotFound falls through to the shared message below; any other error is passed on.
    if (found.error().kind != core::ErrorKind::NotFound) return core::fail(std::move(found).error());
  }
  return core::fail(core::Error::not_found("source " + reference));
}

}  // namespace kiv::runtime
