// Reading projected ledger records (goals, plans, rules, work items,
// decisions) back from their tables: each active row with its active source
// and the project's revision, optionally only one key (or id) and optionally
// only what a scoped read may see, all from one snapshot; every row then becomes its
// record: straight from its text when it is in the plain form the system
// writes and the secret screen finds every key and string in it clean, else
// through the content-review gated decoding of projected_payload.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/content_review/source_review.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::projection {

// One projected record with the source it came from and the project revision
// the query read. The rows a query reads from one source share that source's
// record.
template <class T>
struct ProjectedRow {
  T record;
  std::shared_ptr<const records::Source> source;  // never null
  uint64_t project_revision = 0;
};

using ProjectedWorkItem = ProjectedRow<core::WorkItem>;

// A projected row before its payload is decoded: the eleven source columns,
// the payload text and the project's revision.
struct ProjectedEntityRow {
  records::Source source;
  std::string payload_json;
  uint64_t project_revision = 0;
};
const sqlite::RowLayout<ProjectedEntityRow>& projected_entity_row();

// The content-review screen of one row: the connection, the row's source and
// its parsed payload; a failure refuses the row. A payload in which the secret
// classifier finds nothing is admitted without asking it (it may be read
// straight from its text), so a gate must admit every such payload, as both
// gates here do.
using SourceReviewGate =
    std::function<core::Status(sqlite::Connection&, const records::Source&, const core::Json& payload)>;

// A screen that consults no stored review: a payload in which the secret
// classifier finds anything is refused. The readers' default is the source's
// stored content review (content_review::require_reviewed_source).
core::Status refuse_sensitive_payload(sqlite::Connection& connection, const records::Source& source,
                                      const core::Json& payload);

struct ProjectedQuery {
  // Only rows with this external key (or, with `by_id`, this id); none: every active row.
  std::optional<std::string> reference;
  bool by_id = false;
  // Only rows listed in the connection's temp.kiv_read_visibility table.
  bool scoped = false;
  // The listing of work items only: only the items whose status is claimed or in progress, sought by
  // status, so the listing costs the current items, not the project's.
  bool current_work = false;
};

// The key of the record that `reference` names by its file's path below the
// project's root, where the record's source keys it by the file's URL: a
// decision's key is that URL ("docs/adr/0001-x.md"), a goal's, plan's or
// rule's the URL, "#" and its section's anchor ("PLAN.md#report-the-totals").
// None when the reference is no such path (a URL, a key of its own, a path
// leaving the project). The keyed lookups below try it when the reference
// itself finds nothing.
core::Result<std::optional<std::string>> project_path_key(sqlite::Connection& connection,
                                                          const std::string& project_id,
                                                          core::EntityKind kind, std::string_view reference);

// The condition that a row of `table` whose id is the SQL expression `id` is
// listed in the connection's temp.kiv_read_visibility table.
std::string visibility_clause(std::string_view table, std::string_view id);

// "goals", "plans", ... and "Goal", "Plan", "WorkItem", ...
std::string_view entity_table(core::EntityKind kind);
std::string_view entity_display_name(core::EntityKind kind);

// The project's active rows of active sources, ordered by external key (then
// id). Failures: Storage (statement, column), Json (payload or record),
// ContextIncomplete (the review gate).
core::Result<std::vector<ProjectedRow<core::Goal>>> query_projected_goals(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query = {},
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<std::vector<ProjectedRow<core::Plan>>> query_projected_plans(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query = {},
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<std::vector<ProjectedRow<core::Rule>>> query_projected_rules(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query = {},
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<std::vector<ProjectedWorkItem>> query_projected_work_items(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query = {},
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<std::vector<ProjectedRow<core::Decision>>> query_projected_decisions(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query = {},
    const SourceReviewGate& gate = content_review::require_reviewed_source);
// Any kind, the payload kept as its JSON value (after the same gate).
core::Result<std::vector<ProjectedRow<core::Json>>> query_projected_objects(
    sqlite::Connection& connection, const std::string& project_id, core::EntityKind kind,
    const ProjectedQuery& query = {}, const SourceReviewGate& gate = content_review::require_reviewed_source);

// The first active row with exactly that external key (or, failing that, the
// key project_path_key gives it); NotFound "<DisplayName> <reference>".
core::Result<ProjectedRow<core::Goal>> find_projected_goal(
    sqlite::Connection& connection, const std::string& project_id, const std::string& reference,
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<ProjectedRow<core::Plan>> find_projected_plan(
    sqlite::Connection& connection, const std::string& project_id, const std::string& reference,
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<ProjectedWorkItem> find_projected_work_item(
    sqlite::Connection& connection, const std::string& project_id, const std::string& reference,
    const SourceReviewGate& gate = content_review::require_reviewed_source);
core::Result<ProjectedRow<core::Decision>> find_projected_decision(
    sqlite::Connection& connection, const std::string& project_id, const std::string& reference,
    const SourceReviewGate& gate = content_review::require_reviewed_source);

}  // namespace kiv::store::projection
