#include "store/evidence/decision_applicability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "core/text.hpp"
#include "store/evidence/edge_association.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::evidence {

using core::text::debug_quoted;

WorkPaths work_paths_of(const std::string& work_key, const std::vector<std::string>& own,
                        const std::optional<std::vector<std::string>>& requested) {
  const std::vector<std::string>& paths = requested ? *requested : own;
  const std::optional<core::query::UnknownPath> unknown = core::query::first_unknown_path(paths);
  if (!unknown) return {core::query::parse_relative_paths(paths), {}};
  const std::string entry = debug_quoted(unknown->entry);
  const std::string key = debug_quoted(work_key);
  const std::string whose = requested ? "the requested paths entry " + entry
                                      : fmt::format("work item {}'s paths entry {}", work_key, entry);
  const std::string files = requested ? std::string("request the files the work changes")
                                      : fmt::format("list the files {} changes in its paths", work_key);
  const std::string changer = requested ? std::string("the work") : work_key;
  WorkPaths out{
      std::nullopt,
      fmt::format("{}; {} {}, and a decision's paths are compared only with file paths: {}, or add {} "
                  "to the affected_keys of this decision if a file {} changes matches its paths "
                  "entry ",
                  kUnknownWorkPathsPrefix, whose, unknown->what, files, key, changer),
      {}};
  const bool comparable = std::ranges::none_of(paths, [](const std::string& entry) {
    return core::text::is_blank(entry) || !core::query::is_project_relative_path(entry);
  });
  if (comparable)
    for (const std::string& entry : paths) out.reach.push_back(core::query::PathScope::compile(entry));
  return out;
}

std::optional<std::string> unknown_path_note(const WorkPaths& paths, std::string_view scope) {
  if (!paths.reach.empty()) {
    const core::query::PathScope decided = core::query::PathScope::compile(scope);
    if (std::ranges::none_of(paths.reach,
                             [&](const core::query::PathScope& entry) { return entry.meets(decided); }))
      return std::nullopt;
  }
  return paths.unknown_note + debug_quoted(scope);
}

std::string undeclared_applicability(const std::vector<std::string>& uncomparable_keys) {
  if (uncomparable_keys.empty())
    return fmt::format(
        "{}; add affected_keys: [\"*\"] (every work item) or the keys of the work it governs, or paths: "
        "[\"src/**\"] (the files it governs), to the decision's front matter",
        kUndeclaredApplicabilityPrefix);
  const std::string items = core::text::first_names(uncomparable_keys, 3);
  return fmt::format(
      "{}; add affected_keys: [\"*\"] (every work item) or the keys of the work it governs to the decision's "
      "front matter (not paths: a decision's paths are compared only with file paths, which the paths of "
      "work "
      "item{} {} are not)",
      kUndeclaredApplicabilityPrefix, uncomparable_keys.size() == 1 ? "" : "s", items);
}

core::Result<std::vector<std::string>> work_with_unknown_paths(sqlite::Connection& connection,
                                                               const std::string& project_id, bool scoped) {
  const std::string sql = fmt::format(
      "SELECT w.external_key, CAST(j.value AS TEXT) FROM work_items w "
      "JOIN sources s ON s.id=w.source_id AND s.project_id=w.project_id, json_each(w.paths_json) j "
      "WHERE w.project_id=?1 AND w.active=1 AND s.active=1 AND w.status NOT IN ('completed','cancelled'){} "
      "ORDER BY w.external_key, j.key",
      scoped ? " AND EXISTS(SELECT 1 FROM temp.kiv_read_visibility v WHERE v.kind='work_items' AND v.id=w.id)"
             : "");
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(sql, project_id));
  std::vector<std::string> keys;
  std::string key;
  std::vector<std::string> paths;
  auto judge = [&] {
    if (!key.empty() && core::query::first_unknown_path(paths)) keys.push_back(key);
    paths.clear();
  };
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string next, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(std::optional<std::string> path, rows.get<std::optional<std::string>>(1));
    if (next != key) {
      judge();
      key = std::move(next);
    }
    paths.push_back(path.value_or(""));
  }
  judge();
  return keys;
}

std::optional<DecisionVerdict> judge_decision(const core::Decision& d, const std::string& work_key,
                                              const WorkPaths& paths, const DecisionFacts& facts,
                                              std::string_view undeclared_reason) {
  std::vector<std::string> reasons;
  if (facts.association_stale) reasons.emplace_back("decision association source is not fresh");
  bool relevant = facts.associated || std::ranges::any_of(d.affected_keys, [&](const std::string& key) {
                    return key == work_key || key == "*";
                  });
  std::vector<std::string> notes;
  for (const std::string& scope : d.paths) {
    if (!paths.known) {
      if (std::optional<std::string> note = unknown_path_note(paths, scope))
        notes.push_back(std::move(*note));
      continue;
    }
    auto matched = core::query::path_scope_matches(scope, *paths.known);
    if (!matched)
      notes.push_back(matched.error());
    else if (*matched)
      relevant = true;
  }
  if (!relevant) {
    reasons.insert(reasons.end(), notes.begin(), notes.end());
    if (d.affected_keys.empty() && d.paths.empty()) reasons.emplace_back(undeclared_reason);
  }
  if (facts.decision_stale) reasons.emplace_back("decision source is not fresh");
  using core::query::RuleApplicability;
  if (!reasons.empty()) return DecisionVerdict{std::move(reasons), RuleApplicability::Unknown};
  if (relevant) return DecisionVerdict{{}, RuleApplicability::Applicable};
  return std::nullopt;
}

namespace {

bool fresh(const records::Source& source) {
  return source.freshness == core::SourceFreshness::Fresh;
}

bool undeclared(const core::Decision& d) {
  return d.status == core::DecisionStatus::Accepted && d.affected_keys.empty() && d.paths.empty();
}

// The undeclared reason for these decisions: read only when one of them declares nothing.
core::Result<std::string> undeclared_reason_for(
    sqlite::Connection& connection, const std::string& project_id,
    const std::vector<projection::ProjectedRow<core::Decision>>& rows, bool scoped) {
  if (std::ranges::none_of(rows, [](const auto& row) { return undeclared(row.record); }))
    return std::string();
  KIV_TRY_ASSIGN(std::vector<std::string> uncomparable,
                 work_with_unknown_paths(connection, project_id, scoped));
  return undeclared_applicability(uncomparable);
}

}  // namespace

core::Result<std::vector<DecisionApplicability>> check_decision_applicability(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::vector<std::string>>& work_paths, bool scoped) {
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(auto work, projection::find_projected_work_item(connection, project_id, work_item_key));
  const bool work_stale = !fresh(*work.source);
  const WorkPaths paths = work_paths_of(work_item_key, work.record.paths, work_paths);
  KIV_TRY_ASSIGN(auto decisions,
                 projection::query_projected_decisions(connection, project_id, {.scoped = scoped}));
  std::erase_if(decisions,
                [](const auto& row) { return row.record.status != core::DecisionStatus::Accepted; });
  KIV_TRY_ASSIGN(const std::string undeclared_reason,
                 undeclared_reason_for(connection, project_id, decisions, scoped));
  std::vector<DecisionApplicability> out;
  for (auto& row : decisions) {
    const core::Decision& d = row.record;
    KIV_TRY_ASSIGN(EdgeAssociation association, edge_association(connection, project_id,
                                                                 {"decision", d.meta.external_key, "affects",
                                                                  "work_item", work_item_key}));
    const DecisionFacts facts{.associated = association.exists,
                              .association_stale = association.stale || work_stale,
                              .decision_stale = !fresh(*row.source)};
    if (auto verdict = judge_decision(d, work_item_key, paths, facts, undeclared_reason))
      out.push_back({std::move(row), std::move(verdict->reasons), verdict->applicability});
  }
  KIV_TRY(transaction.commit());
  return out;
}

core::Result<ItemsApplicability> decision_applicability_for_items(
    sqlite::Connection& connection, const std::string& project_id,
    const std::vector<const projection::ProjectedWorkItem*>& items) {
  ItemsApplicability out;
  out.verdicts.resize(items.size());
  if (items.empty()) return out;
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(out.decisions, projection::query_projected_decisions(connection, project_id));
  std::erase_if(out.decisions,
                [](const auto& row) { return row.record.status != core::DecisionStatus::Accepted; });
  if (out.decisions.empty()) {
    KIV_TRY(transaction.commit());
    return out;
  }
  KIV_TRY_ASSIGN(const std::string undeclared_reason,
                 undeclared_reason_for(connection, project_id, out.decisions, false));
  // Every affects edge from a decision to a work item, by its two keys: whether one of a stale source is
  // among.
  std::map<std::pair<std::string, std::string>, bool, std::less<>> edges;
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query("SELECT g.from_key, g.to_key, max(s.freshness<>'fresh') FROM edges g "
                                  "JOIN sources s ON s.id=g.source_id AND s.project_id=g.project_id "
                                  "WHERE g.project_id=?1 AND g.active=1 AND s.active=1 AND "
                                  "g.from_kind='decision' AND g.relation='affects' AND g.to_kind='work_item' "
                                  "GROUP BY g.from_key, g.to_key",
                                  project_id));
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string from, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string to, rows.get<std::string>(1));
    KIV_TRY_ASSIGN(int64_t stale, rows.get<int64_t>(2));
    edges.emplace(std::pair(std::move(from), std::move(to)), stale != 0);
  }
  KIV_TRY(transaction.commit());
  for (size_t i = 0; i < items.size(); ++i) {
    const projection::ProjectedWorkItem& item = *items[i];
    const std::string& key = item.record.meta.external_key;
    const WorkPaths paths = work_paths_of(key, item.record.paths, std::nullopt);
    for (size_t d = 0; d < out.decisions.size(); ++d) {
      const auto& row = out.decisions[d];
      auto edge = edges.find(std::pair(row.record.meta.external_key, key));
      const DecisionFacts facts{
          .associated = edge != edges.end(),
          .association_stale = (edge != edges.end() && edge->second) || !fresh(*item.source),
          .decision_stale = !fresh(*row.source)};
      if (auto verdict = judge_decision(row.record, key, paths, facts, undeclared_reason))
        out.verdicts[i].emplace_back(d, std::move(*verdict));
    }
  }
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
