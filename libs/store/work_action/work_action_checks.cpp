/*
 * Answers yes-or-no questions about claims and sources with EXISTS queries, and turns a work
 * item's readiness into a single pass or refusal. The three claim queries share one live-claim
 * condition and differ in which session they accept. The freshness check collects all blockers,
 * drops those that do not gate an action and reports what is left.
 */
#include "store/work_action/work_action_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/records/claim_record.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::store::work_action {

core::Result<bool> held_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                     const std::string& work_item_id, int64_t now) {
  // Built on the first call and reused. The live-claim condition refers to the time as ?3, so now
  // has to stay the third bound value.
  static const std::string kExists =
      fmt::format("SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND work_item_id=?2 AND {})",
                  records::live_claim_condition("?3"));
  return connection.query_value<bool>(kExists, project_id, work_item_id, now);
}

core::Result<bool> other_session_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& work_item_id, int64_t now,
                                              const std::string& session_id) {
  static const std::string kExists = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND work_item_id=?2 AND {} AND session_id!=?4)",
      records::live_claim_condition("?3"));
  return connection.query_value<bool>(kExists, project_id, work_item_id, now, session_id);
}

// A claim of the same session under another agent or branch does not count. IS compares the branch
// so that a session without one matches a claim without one.
core::Result<bool> own_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& work_item_id, int64_t now,
                                    const sessions::SessionRecord& session) {
  static const std::string kExists = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND work_item_id=?2 AND {} AND session_id=?4 "
      "AND "
      "branch_id IS ?5 AND agent_id=?6)",
      records::live_claim_condition("?3"));
  return connection.query_value<bool>(kExists, project_id, work_item_id, now, session.id, session.branch_id,
                                      session.agent_id);
}

core::Result<bool> fresh_rules_source_exists(sqlite::Connection& connection, const std::string& project_id) {
  return connection.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sources WHERE project_id=?1 AND domain='rules' AND active=1 AND "
      "freshness='fresh')",
      project_id);
}

// True for an empty list, so a caller that must not treat "no configuration" as minimal has to
// test for it, as project_profile_is_minimal does. The object test comes first, so a value such as
// [] gives false without being indexed.
bool context_profile_is_minimal(const std::vector<core::Json>& configurations) {
  return std::all_of(configurations.begin(), configurations.end(), [](const core::Json& config) {
    return config.is_object() && config.contains("context_profile") && config["context_profile"] == "minimal";
  });
}

// A case-sensitive substring match on forward slashes. Backslash paths have to be converted
// beforehand.
bool is_intake_path(std::string_view path) {
  return path.find(".kiv/intake/") != std::string_view::npos;
}

core::Status check_active_blocker(const core::WorkItem& work) {
  if (work.blocker && !core::text::is_blank(*work.blocker)) {
    return core::fail(
        core::Error::dependency_blocked("work has an active blocker; resolve it before completion"));
  }
  return {};
}

core::Status require_fresh_work(sqlite::Connection& connection, const std::string& project_id,
                                uint64_t evaluation_revision, const core::WorkItem& work,
                                const std::optional<std::string>& branch_id, bool ignore_own_blocker) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(work::WorkReadiness readiness,
                 work::collect_work_blockers(connection, project_id, work.meta.external_key, branch_id, now,
                                             evaluation_revision));
  std::vector<work::WorkBlocker> remaining;
  for (const auto& blocker : readiness.blockers) {
    // The blockers are filtered instead of reading readiness.ready, which would also be false
    // because of a claim the acting session itself holds.
    if (work::is_gating_blocker(blocker, work.meta.external_key, ignore_own_blocker))
      remaining.push_back(blocker);
  }
  if (remaining.empty()) return {};
  // Staleness outranks the rest: with a stale source and an unfinished dependency the caller gets
  // SourceStale, and the dependency is not named.
  const bool stale = std::any_of(remaining.begin(), remaining.end(),
                                 [](const work::WorkBlocker& b) { return b.code == "source_not_fresh"; });
  if (stale)
    return core::fail(core::Error::source_stale("work or a required dependency source is not fresh"));
  // The error text is the remaining blockers encoded as a JSON array, each with its code, key and
  // detail.
  return core::fail(core::Error::dependency_blocked(core::codec::to_text(remaining)));
}

}  // namespace kiv::store::work_action
