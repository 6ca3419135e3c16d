#include "store/evidence/decision_applicability.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/evidence/edge_association.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::evidence {

core::Result<std::vector<DecisionApplicability>> check_decision_applicability(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::vector<std::string>>& work_paths, bool scoped) {
  using core::query::RuleApplicability;
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(auto work, projection::find_projected_work_item(connection, project_id, work_item_key));
  const bool work_stale = work.source->freshness != core::SourceFreshness::Fresh;
  const std::optional<std::vector<std::string>> paths =
      core::query::parse_relative_paths(work_paths ? work_paths : std::optional(work.record.paths));
  KIV_TRY_ASSIGN(auto decisions,
                 projection::query_projected_decisions(connection, project_id, {.scoped = scoped}));
  std::vector<DecisionApplicability> out;
  for (auto& row : decisions) {
    const core::Decision& d = row.record;
    if (d.status != core::DecisionStatus::Accepted) continue;
    std::vector<std::string> reasons;
    KIV_TRY_ASSIGN(EdgeAssociation association, edge_association(connection, project_id,
                                                                 {"decision", d.meta.external_key, "affects",
                                                                  "work_item", work_item_key}));
    if (association.stale || work_stale) reasons.emplace_back("decision association source is not fresh");
    bool relevant = association.exists || std::ranges::any_of(d.affected_keys, [&](const std::string& key) {
                      return key == work_item_key || key == "*";
                    });
    std::vector<std::string> notes;
    for (const std::string& scope : d.paths) {
      if (!paths) {
        notes.emplace_back("work paths are unknown or describe a broad area");
        continue;
      }
      auto matched = core::query::path_scope_matches(scope, *paths);
      if (!matched)
        notes.push_back(matched.error());
      else if (*matched)
        relevant = true;
    }
    if (!relevant) {
      reasons.insert(reasons.end(), notes.begin(), notes.end());
      if (d.affected_keys.empty() && d.paths.empty()) reasons.emplace_back(kUndeclaredApplicability);
    }
    if (row.source->freshness != core::SourceFreshness::Fresh)
      reasons.emplace_back("decision source is not fresh");
    if (!reasons.empty())
      out.push_back({std::move(row), std::move(reasons), RuleApplicability::Unknown});
    else if (relevant)
      out.push_back({std::move(row), {}, RuleApplicability::Applicable});
  }
  KIV_TRY(transaction.commit());
  return out;
}

core::Result<projection::ProjectedRow<core::Decision>> find_decision_key(sqlite::Connection& connection,
                                                                         const std::string& project_id,
                                                                         const std::string& reference) {
  // By key or id; else by the path of its document below the project's root, whatever its key.
  constexpr std::string_view kByKey =
      "SELECT d.external_key FROM decisions d JOIN sources s ON s.id=d.source_id AND "
      "s.project_id=d.project_id "
      "WHERE d.project_id=?1 AND d.active=1 AND s.active=1 AND (d.external_key=?2 OR d.id=?2) LIMIT 2";
  constexpr std::string_view kByDocument =
      "SELECT d.external_key FROM decisions d JOIN sources s ON s.id=d.source_id AND "
      "s.project_id=d.project_id "
      "WHERE d.project_id=?1 AND d.active=1 AND s.active=1 AND (d.external_key=?2 OR s.locator=?2) LIMIT 2";
  const auto keys_of = [&](std::string_view select,
                           const std::string& sought) -> core::Result<std::vector<std::string>> {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(select, project_id, sought));
    std::vector<std::string> keys;
    while (true) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string key, rows.get<std::string>(0));
      keys.push_back(std::move(key));
    }
    return keys;
  };
  KIV_TRY_ASSIGN(std::vector<std::string> keys, keys_of(kByKey, reference));
  if (keys.empty()) {
    KIV_TRY_ASSIGN(
        const std::optional<std::string> url,
        projection::project_path_key(connection, project_id, core::EntityKind::Decision, reference));
    if (url) {
      KIV_TRY_ASSIGN(keys, keys_of(kByDocument, *url));
    }
  }
  if (keys.empty()) return core::fail(core::Error::not_found(fmt::format("decision {}", reference)));
  if (keys.size() > 1)
    return core::fail(core::Error::invalid_input("decision ID conflicts with another external key"));
  return projection::find_projected_decision(connection, project_id, keys.front());
}

}  // namespace kiv::store::evidence
