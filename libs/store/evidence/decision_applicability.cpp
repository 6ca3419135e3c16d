#include "store/evidence/decision_applicability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/cross_check.hpp"
#include "core/text.hpp"
#include "store/evidence/edge_association.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::evidence {

using core::text::debug_quoted;

std::string undeclared_applicability(const std::vector<std::string>& uncomparable_keys) {
  // The narrower repairs first: a decision that names every work item puts its whole statement in
  // every work context, which a few such decisions fill.
  constexpr std::string_view kEveryItem =
      "affected_keys: [\"*\"] (every work item) puts its whole statement in every work context";
  if (uncomparable_keys.empty())
    return fmt::format(
        "{}; add to the decision's front matter the keys of the work it governs (affected_keys: [\"KEY\"]) "
        "or the files it governs (paths: [\"src/**\"]); {}",
        kUndeclaredApplicabilityPrefix, kEveryItem);
  const std::string items = core::text::first_names(uncomparable_keys, 3);
  return fmt::format(
      "{}; add to the decision's front matter the keys of the work it governs (affected_keys: [\"KEY\"]; not "
      "paths: a decision's paths are compared only with file paths, which the paths of work item{} {} are "
      "not); {}",
      kUndeclaredApplicabilityPrefix, uncomparable_keys.size() == 1 ? "" : "s", items, kEveryItem);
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

namespace {

bool fresh(const records::Source& source) {
  return source.freshness == core::SourceFreshness::Fresh;
}

bool undeclared(const core::Decision& d) {
  return d.status == core::DecisionStatus::Accepted && d.affected_keys.empty() && d.paths.empty();
}

struct DecisionFacts {
  bool associated = false;         // an affects edge of an active source ties it to the work item
  bool association_stale = false;  // such an edge, or the work item itself, comes from a source not fresh
  bool decision_stale = false;     // its own source is not fresh
};

using MatchVerdict = std::expected<bool, std::string>;

// The work paths a decision's paths are compared with: the request's when given, else the work item's own;
// while they are unknown, the note each decision path gets names the entry that made them so, what the
// comparison can use instead, and how to tell whether that decision governs the work.
struct WorkPaths {
  std::optional<std::vector<std::string>> known;
  std::string unknown_note;  // empty while known
  // While unknown, every entry (by its number in the judge) when each is a pattern, a folder or a file path:
  // a decision path that none of them can meet governs none of the files the work changes. Empty when some
  // entry is blank or not project-relative, which leaves every decision path in doubt.
  std::vector<size_t> reach;
  // What matching the known paths with each decision path of the judge gave, once asked.
  std::vector<std::optional<MatchVerdict>> matched;
  // The decisions whose affected keys name the work item, by their number in ascending order; null when
  // none does.
  const std::vector<size_t>* named_by = nullptr;
};

// Judges the accepted decisions for one work item after another. Each distinct decision path is compiled
// once for all of them and matched once per item, however many decisions name it; while an item's paths are
// unknown, each distinct entry of them is compiled once and whether a decision path can meet it is decided
// once per pair, as many items share a folder or a pattern. A judge that shares nothing compares each path
// as one item's judgement alone did, compiling it for that comparison: the twin of a cross-checked build.
class DecisionJudge {
 public:
  enum class Sharing : uint8_t { Shared, None };
  explicit DecisionJudge(const std::vector<projection::ProjectedRow<core::Decision>>& decisions,
                         Sharing sharing = Sharing::Shared)
      : decisions_(decisions), sharing_(sharing), paths_of_(decisions.size()), every_item_(decisions.size()) {
    std::map<std::string_view, size_t> numbers;
    for (size_t d = 0; d < decisions.size(); ++d) {
      for (const std::string& key : decisions[d].record.affected_keys) {
        if (key == "*") {
          every_item_[d] = true;
          continue;
        }
        std::vector<size_t>& naming = naming_[key];
        if (naming.empty() || naming.back() != d) naming.push_back(d);
      }
      for (const std::string& path : decisions[d].record.paths) {
        auto [at, added] = numbers.try_emplace(path, scopes_.size());
        if (added) scopes_.push_back(core::query::PathScope::compile(path));
        paths_of_[d].push_back(at->second);
      }
    }
  }

  // The paths one work item is judged by: the request's when given, else its own.
  WorkPaths work_paths(const std::string& work_key, const std::vector<std::string>& own,
                       const std::optional<std::vector<std::string>>& requested) {
    const std::vector<std::string>& paths = requested ? *requested : own;
    WorkPaths out;
    out.matched.resize(scopes_.size());
    if (auto named = naming_.find(work_key); named != naming_.end()) out.named_by = &named->second;
    const std::optional<core::query::UnknownPath> unknown = core::query::first_unknown_path(paths);
    if (!unknown) {
      // Every entry is a file path: checked once, above.
      out.known = core::query::sorted_file_paths(paths);
      return out;
    }
    const std::string entry = debug_quoted(unknown->entry);
    const std::string key = debug_quoted(work_key);
    const std::string whose = requested ? "the requested paths entry " + entry
                                        : fmt::format("work item {}'s paths entry {}", work_key, entry);
    const std::string files = requested ? std::string("request the files the work changes")
                                        : fmt::format("list the files {} changes in its paths", work_key);
    const std::string changer = requested ? std::string("the work") : work_key;
    out.unknown_note = fmt::format(
        "{}; {} {}, and a decision's paths are compared only with file paths: {}, or add {} "
        "to {} if a file {} changes matches its paths entry ",
        kUnknownWorkPathsPrefix, whose, unknown->what, files, key, kReasonsDecision, changer);
    const bool comparable = std::ranges::none_of(paths, [](const std::string& entry) {
      return core::text::is_blank(entry) || !core::query::is_project_relative_path(entry);
    });
    if (comparable)
      for (const std::string& entry : paths) out.reach.push_back(entry_number(entry));
    return out;
  }

  // The verdict on decision `d` for the work item of `paths`; none when it neither applies nor is in doubt.
  std::optional<DecisionVerdict> judge(size_t d, const std::string& work_key, WorkPaths& paths,
                                       const DecisionFacts& facts, std::string_view undeclared_reason) {
    const core::Decision& decision = decisions_[d].record;
    std::vector<std::string> reasons;
    if (facts.association_stale) reasons.emplace_back("decision association source is not fresh");
    bool relevant = facts.associated || names(d, work_key, paths);
    // A decision that applies already keeps none of its paths' notes: they are not looked at.
    std::vector<std::string> notes;
    for (size_t p = 0; p < decision.paths.size() && !relevant; ++p) {
      const size_t scope = paths_of_[d][p];
      if (!paths.known) {
        if (could_meet(scope, decision.paths[p], paths))
          notes.push_back(paths.unknown_note + debug_quoted(decision.paths[p]));
        continue;
      }
      std::optional<MatchVerdict>& matched = paths.matched[scope];
      if (sharing_ == Sharing::None)
        matched = core::query::path_scope_matches(decision.paths[p], *paths.known);
      else if (!matched)
        matched = scopes_[scope].matches(*paths.known);
      if (!*matched)
        notes.push_back(matched->error());
      else if (**matched)
        relevant = true;
    }
    if (!relevant) {
      reasons.insert(reasons.end(), notes.begin(), notes.end());
      if (decision.affected_keys.empty() && decision.paths.empty()) reasons.emplace_back(undeclared_reason);
    }
    if (facts.decision_stale) reasons.emplace_back("decision source is not fresh");
    using core::query::RuleApplicability;
    if (!reasons.empty()) return DecisionVerdict{std::move(reasons), RuleApplicability::Unknown};
    if (relevant) return DecisionVerdict{{}, RuleApplicability::Applicable};
    return std::nullopt;
  }

 private:
  // Whether decision `d`'s affected keys name the work item: "*" names every one. Which decisions hold
  // "*" and which name each key is found once for the judge, and the decisions naming an item once for
  // it (work_paths), not by comparing every key of every decision with every item's. The shared-nothing
  // twin compares the keys themselves.
  bool names(size_t d, const std::string& work_key, const WorkPaths& paths) const {
    if (sharing_ == Sharing::None)
      return std::ranges::any_of(decisions_[d].record.affected_keys,
                                 [&](const std::string& k) { return k == work_key || k == "*"; });
    return every_item_[d] || (paths.named_by && std::ranges::binary_search(*paths.named_by, d));
  }

  size_t entry_number(const std::string& entry) {
    auto [at, added] = entry_numbers_.try_emplace(entry, entries_.size());
    if (added) {
      entries_.push_back(core::query::PathScope::compile(entry));
      meetings_.emplace_back(scopes_.size(), kUndecided);
    }
    return at->second;
  }

  // Whether decision path `scope` can meet an entry of the unknown work paths; so it can while they are
  // not all comparable.
  bool could_meet(size_t scope, std::string_view decided, const WorkPaths& paths) {
    if (paths.reach.empty()) return true;
    return std::ranges::any_of(paths.reach, [&](size_t entry) {
      if (sharing_ == Sharing::None) return entries_[entry].meets(core::query::PathScope::compile(decided));
      int8_t& verdict = meetings_[entry][scope];
      if (verdict == kUndecided) verdict = entries_[entry].meets(scopes_[scope]) ? 1 : 0;
      return verdict == 1;
    });
  }

  static constexpr int8_t kUndecided = -1;
  const std::vector<projection::ProjectedRow<core::Decision>>& decisions_;
  Sharing sharing_;
  std::vector<core::query::PathScope> scopes_;  // the distinct decision paths
  std::vector<std::vector<size_t>> paths_of_;   // each decision's paths by their scope's number
  std::vector<bool> every_item_;                // each decision's affected keys hold "*"
  // By affected key (other than "*"), the decisions naming it in ascending order.
  std::unordered_map<std::string_view, std::vector<size_t>> naming_;
  std::vector<core::query::PathScope> entries_;  // the distinct entries of unknown work paths
  std::map<std::string, size_t, std::less<>> entry_numbers_;
  std::vector<std::vector<int8_t>> meetings_;  // by entry, then scope: whether they can meet
};

// The twin of a judge shared by many items in a cross-checked build: the item judged alone by a judge that
// shares nothing, each decision path compiled again for each comparison.
void check_verdicts(const std::vector<projection::ProjectedRow<core::Decision>>& decisions,
                    const std::string& work_key, const std::vector<std::string>& own,
                    const std::vector<std::pair<size_t, DecisionVerdict>>& verdicts,
                    const std::function<DecisionFacts(size_t)>& facts_of,
                    std::string_view undeclared_reason) {
  DecisionJudge alone(decisions, DecisionJudge::Sharing::None);
  WorkPaths paths = alone.work_paths(work_key, own, std::nullopt);
  std::vector<std::pair<size_t, DecisionVerdict>> twin;
  for (size_t d = 0; d < decisions.size(); ++d)
    if (auto verdict = alone.judge(d, work_key, paths, facts_of(d), undeclared_reason))
      twin.emplace_back(d, std::move(*verdict));
  const auto same = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.reasons == b.second.reasons &&
           a.second.applicability == b.second.applicability;
  };
  const auto [shared, alone_verdict] = std::ranges::mismatch(verdicts, twin, same);
  if (shared != verdicts.end() || alone_verdict != twin.end())
    core::cross_check_failed(
        "the decision verdicts of many work items",
        fmt::format("work item {}: {} verdicts, judged alone {}; first difference at decision {}", work_key,
                    verdicts.size(), twin.size(),
                    decisions[shared != verdicts.end() ? shared->first : alone_verdict->first]
                        .record.meta.external_key));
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
  KIV_TRY_ASSIGN(auto decisions,
                 projection::query_projected_decisions(connection, project_id, {.scoped = scoped}));
  std::erase_if(decisions,
                [](const auto& row) { return row.record.status != core::DecisionStatus::Accepted; });
  KIV_TRY_ASSIGN(const std::string undeclared_reason,
                 undeclared_reason_for(connection, project_id, decisions, scoped));
  DecisionJudge judge(decisions);
  WorkPaths paths = judge.work_paths(work_item_key, work.record.paths, work_paths);
  std::vector<DecisionApplicability> out;
  for (size_t d = 0; d < decisions.size(); ++d) {
    auto& row = decisions[d];
    KIV_TRY_ASSIGN(EdgeAssociation association, edge_association(connection, project_id,
                                                                 {"decision", row.record.meta.external_key,
                                                                  "affects", "work_item", work_item_key}));
    const DecisionFacts facts{.associated = association.exists,
                              .association_stale = association.stale || work_stale,
                              .decision_stale = !fresh(*row.source)};
    if (auto verdict = judge.judge(d, work_item_key, paths, facts, undeclared_reason))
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
  // Every affects edge from a decision to a work item, under each decision of its key by the item's key:
  // whether one of a stale source is among.
  std::map<std::string_view, std::vector<size_t>> numbers;
  for (size_t d = 0; d < out.decisions.size(); ++d)
    numbers[out.decisions[d].record.meta.external_key].push_back(d);
  std::vector<std::map<std::string, bool, std::less<>>> edges(out.decisions.size());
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
    if (auto of = numbers.find(from); of != numbers.end())
      for (size_t d : of->second) edges[d].emplace(to, stale != 0);
  }
  KIV_TRY(transaction.commit());
  DecisionJudge judge(out.decisions);
  for (size_t i = 0; i < items.size(); ++i) {
    const projection::ProjectedWorkItem& item = *items[i];
    const std::string& key = item.record.meta.external_key;
    const bool item_stale = !fresh(*item.source);
    auto facts_of = [&](size_t d) {
      auto edge = edges[d].find(key);
      return DecisionFacts{.associated = edge != edges[d].end(),
                           .association_stale = (edge != edges[d].end() && edge->second) || item_stale,
                           .decision_stale = !fresh(*out.decisions[d].source)};
    };
    WorkPaths paths = judge.work_paths(key, item.record.paths, std::nullopt);
    for (size_t d = 0; d < out.decisions.size(); ++d)
      if (auto verdict = judge.judge(d, key, paths, facts_of(d), undeclared_reason))
        out.verdicts[i].emplace_back(d, std::move(*verdict));
    if constexpr (core::kCrossCheck)
      check_verdicts(out.decisions, key, item.record.paths, out.verdicts[i], facts_of, undeclared_reason);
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
