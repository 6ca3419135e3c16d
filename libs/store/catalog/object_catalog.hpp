// The object catalog: paged listings of one kind of stored object with their
// active and retired counts, valid only while the project's revision stays
// the same; and resolving a reference (key or id) to exactly one goal, plan,
// rule or work item. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/query/scope_paths.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"

namespace kiv::store::catalog {

enum class CatalogKind : uint8_t { Goal, Plan, Rule, Work, Decision, Source, Relation, Artifact, Evidence };
enum class CatalogScope : uint8_t { Active, Retired, All };

// "goal", "plan", ... and "active", "retired", "all".
std::string_view catalog_kind_name(CatalogKind kind);
std::string_view catalog_scope_name(CatalogScope scope);

struct CatalogCursor {
  uint32_t version = 1;
  std::string project_id;
  uint64_t project_revision = 0;
  CatalogKind kind = CatalogKind::Goal;
  CatalogScope scope = CatalogScope::Active;
  std::string after_id;  // the last item of the previous page
  bool operator==(const CatalogCursor&) const = default;
};

struct CatalogItem {
  // Absent for kinds without a source, and for rows whose source is missing.
  std::optional<records::Source> source;
  core::Json object;
  bool active = false;
};

struct CatalogPage {
  std::string project_id;
  uint64_t project_revision = 0;
  CatalogKind kind = CatalogKind::Goal;
  CatalogScope scope = CatalogScope::Active;
  uint64_t total = 0;
  uint64_t active_total = 0;
  uint64_t retired_total = 0;
  std::vector<CatalogItem> items;  // in id order
  bool has_more = false;
  std::optional<CatalogCursor> next_cursor;
};

// One page of `limit` (1..200) objects after the cursor. `visible_only`
// restricts rows (and counts) to the connection's scoped read. The project
// must stay at `project_revision` throughout: RevisionConflict otherwise.
core::Result<CatalogPage> object_catalog_counts(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t project_revision, CatalogKind kind,
                                                CatalogScope scope,
                                                const std::optional<CatalogCursor>& cursor, uint64_t limit,
                                                bool visible_only);

// The command line's listing: every row, no scoped read.
core::Result<CatalogPage> object_catalog_entry(opening::StoreHandle& store, const std::string& project_id,
                                               uint64_t project_revision, CatalogKind kind,
                                               CatalogScope scope, const std::optional<CatalogCursor>& cursor,
                                               uint64_t limit);

// The one active goal, plan, rule or work item (of an active source) whose
// key or id is `reference`. NotFound "<Kind> <reference>"; InvalidInput
// "ambiguous <Kind> reference <reference>" when several match; decisions and
// evidence are Unsupported here.
core::Result<projection::ProjectedRow<core::Json>> find_object_kind(opening::StoreHandle& store,
                                                                    const std::string& project_id,
                                                                    core::EntityKind kind,
                                                                    const std::string& reference);

// The project's active goals of active sources, by key; NotFound "project <id>".
core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_goals(opening::StoreHandle& store,
                                                                           const std::string& project_id);

// The project's active rules of active sources, by key, each judged against `context`.
core::Result<std::vector<core::query::AssessedRule>> list_rules(opening::StoreHandle& store,
                                                                const std::string& project_id,
                                                                const core::query::RuleScopeContext& context);

}  // namespace kiv::store::catalog
