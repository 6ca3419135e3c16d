#include "store/projection/source_projection.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/content_review/source_review.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sources/source_changes.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"
#include "store/sqlite/write_batch.hpp"
#include "store/workstream/catalog_replacement.hpp"

namespace kiv::store::projection {
namespace {

constexpr uint64_t kMaxRevision = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A kind-specific column and the record member it is filled from.
struct KindColumn {
  std::string_view column;
  std::string_view member;
};

constexpr std::array<KindColumn, 3> kGoalColumns = {
    {{"status", "status"}, {"priority", "priority"}, {"success_criteria_json", "success_criteria"}}};
constexpr std::array<KindColumn, 3> kPlanColumns = {
    {{"status", "status"}, {"summary", "summary"}, {"scope_json", "scope"}}};
constexpr std::array<KindColumn, 4> kRuleColumns = {
    {{"text", "text"}, {"severity", "severity"}, {"scope_json", "scope"}, {"unresolved_json", "unresolved"}}};
constexpr std::array<KindColumn, 14> kWorkColumns = {{{"kind", "kind"},
                                                      {"required", "required"},
                                                      {"raw_status", "raw_status"},
                                                      {"status", "status"},
                                                      {"priority", "priority"},
                                                      {"milestone", "milestone"},
                                                      {"score", "score"},
                                                      {"evidence_level", "evidence_level"},
                                                      {"summary", "summary"},
                                                      {"next_action", "next_action"},
                                                      {"blocker", "blocker"},
                                                      {"acceptance_json", "acceptance"},
                                                      {"tags_json", "tags"},
                                                      {"paths_json", "paths"}}};
constexpr std::array<KindColumn, 5> kDecisionColumns = {{{"status", "status"},
                                                         {"decision", "decision"},
                                                         {"rationale", "rationale"},
                                                         {"affected_keys_json", "affected_keys"},
                                                         {"paths_json", "paths"}}};
constexpr std::array<KindColumn, 11> kEvidenceColumns = {{{"work_item_id", "work_item_id"},
                                                          {"evidence_type", "evidence_type"},
                                                          {"level", "level"},
                                                          {"summary", "summary"},
                                                          {"locator", "locator"},
                                                          {"sha256", "sha256"},
                                                          {"source_sha", "source_sha"},
                                                          {"command", "command"},
                                                          {"scope_json", "scope"},
                                                          {"branch_id", "branch_id"},
                                                          {"verified_at", "verified_at"}}};

template <size_t N>
std::string upsert_statement(std::string_view table, const std::array<KindColumn, N>& own, bool titled) {
  std::vector<std::pair<std::string, std::string>> columns = {
      {"id", "json_extract(?1,'$.id')"},
      {"project_id", "?2"},
      {"external_key", "json_extract(?1,'$.external_key')"},
      {"source_id", "?3"},
      {"source_ref_json", "json_extract(?1,'$.source_ref')"},
      {"source_revision", "?4"},
      {"revision", "json_extract(?1,'$.revision')"},
      {"active", "1"},
      {"payload_json", "?1"}};
  if (titled) {
    columns.emplace_back("title", "coalesce(json_extract(?1,'$.title'),'')");
    columns.emplace_back("updated_at", "?5");
  }
  for (const KindColumn& c : own)
    columns.emplace_back(c.column, fmt::format("json_extract(?1,'$.{}')", c.member));
  std::string names, values, assignments;
  for (const auto& [name, value] : columns) {
    if (!names.empty()) {
      names += ',';
      values += ',';
    }
    names += name;
    values += value;
    if (name == "id" || name == "project_id" || name == "external_key") continue;
    if (!assignments.empty()) assignments += ',';
    assignments += fmt::format("{0}=excluded.{0}", name);
  }
  return fmt::format("INSERT INTO {}({}) VALUES({}) ON CONFLICT(project_id,external_key) DO UPDATE SET {}",
                     table, names, values, assignments);
}

const std::string& upsert_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = {
      upsert_statement("goals", kGoalColumns, true),
      upsert_statement("plans", kPlanColumns, true),
      upsert_statement("rules", kRuleColumns, true),
      upsert_statement("work_items", kWorkColumns, true),
      upsert_statement("decisions", kDecisionColumns, true),
      upsert_statement("evidence", kEvidenceColumns, false)};
  return kStatements[static_cast<size_t>(kind)];
}

// One statement per kind, the kind's table put into a constant text.
std::array<std::string, 6> per_kind(fmt::format_string<std::string_view> pattern) {
  std::array<std::string, 6> out;
  for (ProjectedKind k : sources::kProjectedKinds) {
    out[static_cast<size_t>(k)] = fmt::format(pattern, sources::kind_table(k));
  }
  return out;
}

const std::string& existing_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = per_kind(
      "SELECT id,source_id,revision,payload_json,active FROM {} WHERE project_id=?1 AND external_key=?2");
  return kStatements[static_cast<size_t>(kind)];
}

const std::string& deactivate_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = per_kind(
      "UPDATE {} SET active=0 WHERE project_id=?1 AND source_id=?2 AND active=1 AND external_key NOT IN "
      "(SELECT value FROM json_each(?3))");
  return kStatements[static_cast<size_t>(kind)];
}

const std::string& payloads_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = per_kind(
      "SELECT payload_json FROM {} WHERE project_id=?1 AND source_id=?2 AND active=1 ORDER BY external_key");
  return kStatements[static_cast<size_t>(kind)];
}

core::Json without_provenance(core::Json value) {
  value.erase("source_ref");
  value.erase("revision");
  return value;
}

const core::Json& member_or_null(const core::Json& object, const char* name) {
  static const core::Json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

}  // namespace

core::Status check_projection_provenance(const core::Json& source_ref, const std::string& source_id,
                                         uint64_t source_revision, const std::string& fingerprint) {
  auto ref = core::codec::read<core::SourceRef>(source_ref);
  if (!ref) return core::fail(core::Error::json(ref.error().display()));
  if (ref->source_id != source_id || ref->source_revision != source_revision + 1 ||
      ref->source_fingerprint != fingerprint || ref->locator.empty()) {
    return core::fail(
        core::Error::source_conflict("projection provenance does not match the indexed snapshot"));
  }
  return {};
}

core::Status upsert_projected_objects(sqlite::Connection& connection, ProjectedKind kind, const Source& row,
                                      const std::string& fingerprint, core::Json record) {
  const std::string_view table = sources::kind_table(kind);
  if (!record.is_object()) return core::fail(core::Error::storage("invalid projection payload"));
  KIV_TRY(
      check_projection_provenance(member_or_null(record, "source_ref"), row.id, row.revision, fingerprint));
  if (kind == ProjectedKind::Evidence) {
    const core::Json& project = member_or_null(record, "project_id");
    if (!project.is_string() || project.get_ref<const std::string&>() != row.project_id) {
      return core::fail(core::Error::source_conflict("evidence belongs to another project"));
    }
  }
  const core::Json& key_value = member_or_null(record, "external_key");
  if (!key_value.is_string())
    return core::fail(core::Error::invalid_input("projection requires external_key"));
  const std::string key = key_value.get<std::string>();

  uint64_t revision = 1;
  {
    KIV_TRY_ASSIGN(sqlite::Statement existing, connection.query(existing_sql(kind), row.project_id, key));
    KIV_TRY_ASSIGN(bool found, existing.step());
    if (found) {
      KIV_TRY_ASSIGN(std::string id, existing.get<std::string>(0));
      KIV_TRY_ASSIGN(std::optional<std::string> source_id, existing.get<std::optional<std::string>>(1));
      KIV_TRY_ASSIGN(uint64_t stored_revision, existing.get<uint64_t>(2));
      KIV_TRY_ASSIGN(std::string payload_text, existing.get<std::string>(3));
      KIV_TRY_ASSIGN(bool active, existing.get<bool>(4));
      const core::Json& record_id = member_or_null(record, "id");
      if (source_id != row.id || !record_id.is_string() || record_id.get_ref<const std::string&>() != id) {
        return core::fail(
            core::Error::source_conflict(fmt::format("{} {} already has a different source or identity",
                                                     table, core::json::compact(core::Json(key)))));
      }
      if (stored_revision >= kMaxRevision)
        return core::fail(core::Error::invalid_input("entity revision overflow"));
      KIV_TRY_ASSIGN(core::Json stored, core::json::parse(payload_text));
      if (!stored.is_object()) return core::fail(core::Error::storage("invalid projection payload"));
      const bool unchanged = core::json::json_equal(without_provenance(stored), without_provenance(record));
      revision = active && unchanged ? stored_revision : stored_revision + 1;
    }
  }
  record["revision"] = revision;
  const std::string text = core::json::compact(record);
  const auto source_revision = static_cast<int64_t>(row.revision + 1);
  if (kind == ProjectedKind::Evidence) {
    KIV_TRY(connection.execute(upsert_sql(kind), text, row.project_id, row.id, source_revision));
  } else {
    KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
    KIV_TRY(connection.execute(upsert_sql(kind), text, row.project_id, row.id, source_revision, now));
  }
  return {};
}

core::Status replace_source_edges(sqlite::Connection& connection, const Source& row,
                                  const std::string& fingerprint, const core::Json& edges) {
  if (!edges.is_array()) return core::fail(core::Error::invalid_input("missing edges"));
  std::set<std::string> identities;
  core::Json ids = core::Json::array();
  for (const core::Json& edge : edges) {
    if (!edge.is_object()) return core::fail(core::Error::invalid_input("missing edges"));
    KIV_TRY(
        check_projection_provenance(member_or_null(edge, "source_ref"), row.id, row.revision, fingerprint));
    const core::Json& project = member_or_null(edge, "project_id");
    if (!project.is_string() || project.get_ref<const std::string&>() != row.project_id) {
      return core::fail(core::Error::source_conflict("edge belongs to another project"));
    }
    core::Json identity = core::Json::array();
    for (const char* name : {"from_kind", "from_key", "relation", "to_kind", "to_key"}) {
      identity.push_back(member_or_null(edge, name));
    }
    if (!identities.insert(core::json::compact(identity)).second) {
      return core::fail(core::Error::source_conflict("duplicate source edge"));
    }
    KIV_TRY_ASSIGN(
        std::optional<std::string> id,
        connection.query_optional_value<std::string>(
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision,active)\n"
            "  "
            "VALUES(json_extract(?1,'$.id'),?2,json_extract(?1,'$.from_kind'),json_extract(?1,'$.from_key'),"
            "json_extract(?1,'$.relation'),\n"
            "  json_extract(?1,'$.to_kind'),json_extract(?1,'$.to_key'),json_extract(?1,'$.required'),?3,"
            "json_extract(?1,'$.source_ref'),?4,1,1)\n"
            "  ON CONFLICT(project_id,source_id,from_kind,from_key,relation,to_kind,to_key) DO UPDATE SET\n"
            "  required=excluded.required,source_ref_json=excluded.source_ref_json,"
            "source_revision=excluded.source_revision,\n"
            "  revision=CASE WHEN edges.active=1 AND edges.required=excluded.required THEN edges.revision "
            "ELSE "
            "edges.revision+1 END,active=1 RETURNING id",
            core::json::compact(edge), row.project_id, row.id, static_cast<int64_t>(row.revision + 1)));
    if (!id) return core::fail(core::Error::storage("edge upsert returned no id"));
    ids.push_back(*id);
  }
  KIV_TRY(
      connection.execute("UPDATE edges SET active=0 WHERE project_id=?1 AND source_id=?2 AND active=1 AND id "
                         "NOT IN (SELECT value FROM "
                         "json_each(?3))",
                         row.project_id, row.id, core::json::compact(ids)));
  return {};
}

core::Result<Source> apply_projection_inner(sqlite::Connection& connection, const Source& source,
                                            const std::string& fingerprint, const core::Json& summary,
                                            const std::optional<SourceContentReview>& review,
                                            const std::optional<core::Json>& workstream_projection,
                                            events::NewEvent& event) {
  KIV_TRY_ASSIGN(Source row, sources::load_active_source_row(connection, source));
  KIV_TRY(content_review::replace_source_review(connection, row, fingerprint, summary, review));
  const sources::SourceState before = records::source_state(row, true);
  KIV_TRY_ASSIGN(sources::ProjectionCollection before_rows,
                 sources::collect_projection_changes(connection, row));

  for (ProjectedKind kind : sources::kProjectedKinds) {
    const std::string_view table = sources::kind_table(kind);
    const core::Json& batch = member_or_null(summary, std::string(table).c_str());
    if (!batch.is_array()) return core::fail(core::Error::invalid_input("missing projection batch"));
    std::set<std::string> keys;
    for (const core::Json& record : batch) {
      if (!record.is_object())
        return core::fail(core::Error::invalid_input("projection requires external_key"));
      const core::Json& key = member_or_null(record, "external_key");
      if (!key.is_string() || core::text::is_blank(key.get_ref<const std::string&>())) {
        return core::fail(core::Error::invalid_input("projection requires external_key"));
      }
      const std::string& text = key.get_ref<const std::string&>();
      if (!keys.insert(text).second) {
        return core::fail(core::Error::source_conflict(fmt::format("duplicate {} key {}", table, text)));
      }
      KIV_TRY(upsert_projected_objects(connection, kind, row, fingerprint, record));
    }
    core::Json declared = core::Json::array();
    for (const std::string& key : keys) declared.push_back(key);  // ascending
    KIV_TRY(connection.execute(deactivate_sql(kind), row.project_id, row.id, core::json::compact(declared)));
  }
  KIV_TRY(replace_source_edges(connection, row, fingerprint, member_or_null(summary, "edges")));
  KIV_TRY(workstream::replace_workstream_catalog(connection, row, fingerprint, workstream_projection));

  KIV_TRY(connection.execute(
      "UPDATE sources SET revision=revision+1,fingerprint=?1,freshness='fresh' WHERE id=?2", fingerprint,
      row.id));
  row.revision += 1;
  row.fingerprint = fingerprint;
  row.freshness = core::SourceFreshness::Fresh;

  KIV_TRY_ASSIGN(sources::ProjectionCollection after_rows,
                 sources::collect_projection_changes(connection, row));
  sources::serialize_source_change(event.payload, before, records::source_state(row, true),
                                   sources::diff_projection_changes(before_rows, after_rows));
  return row;
}

core::Result<Source> project_source_inner(opening::StoreHandle& store, const Source& source,
                                          const std::string& fingerprint, const core::Json& summary,
                                          const std::optional<SourceContentReview>& review,
                                          const SnapshotCheck& still_current) {
  KIV_TRY(core::secrets::reject_secret_str(fingerprint));
  if (!summary.is_object()) return core::fail(core::Error::json("projection catalog must be a JSON object"));
  if (!core::json::texts_are_utf8(summary)) {
    return core::fail(core::Error::json("projection catalog contains text that is not valid UTF-8"));
  }
  std::optional<core::Json> workstream_projection;
  if (auto it = summary.find("workstream_projection"); it != summary.end()) {
    if (!it->is_null()) workstream_projection = *it;
  }

  // The review is what makes flagged text acceptable: under a review the
  // catalog is checked against it, without one it must hold none.
  if (review) {
    KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store, source.project_id));
    if (review->project_root != project.root || "sha256:" + review->assessment.source_sha256 != fingerprint ||
        review->assessment.locator != source.locator) {
      return core::fail(core::Error::source_conflict("content review does not match this source"));
    }
    KIV_TRY(core::content_review::check_review_value(*review, summary));
  } else {
    KIV_TRY(core::secrets::reject_secret_value(summary));
  }
  if (source.revision >= kMaxRevision || fingerprint.empty()) {
    return core::fail(core::Error::invalid_input("invalid source fingerprint or revision overflow"));
  }

  KIV_TRY(sqlite::lock_write_batch(store.connection));
  KIV_TRY_ASSIGN(Source row, sources::load_active_source_row(store.connection, source));
  if (row.freshness == core::SourceFreshness::Fresh && row.fingerprint == fingerprint) {
    KIV_TRY_ASSIGN(bool same_review, content_review::check_source_review(store, row, review));
    if (same_review) return row;
  }
  // Committed on its own: a projection that fails later leaves the source stale.
  KIV_TRY_ASSIGN(row, sources::set_source_freshness(store, row, core::SourceFreshness::Stale));
  KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store, row.project_id));

  events::NewEvent event = events::new_event("source.projected", "Source projection committed");
  event.payload["source_id"] = row.id;
  event.payload["source_revision"] = row.revision + 1;
  event.payload["fingerprint"] = fingerprint;
  event.payload["warnings"] = member_or_null(summary, "warnings");
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) -> core::Result<Source> {
    if (still_current) {
      KIV_TRY(still_current());
    }
    return apply_projection_inner(c, row, fingerprint, summary, review, workstream_projection, e);
  };
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(store, row.project_id, project.project_revision,
                                                             std::move(event), inner));
  return std::move(written.value);
}

core::Result<core::Json> encode_projection_summary(const core::Catalog& catalog) {
  core::Json summary = core::codec::to_json(catalog);
  if (!summary.is_object()) return core::fail(core::Error::json("projection catalog must be a JSON object"));
  return summary;
}

core::Result<Source> project_source(opening::StoreHandle& store, const Source& source,
                                    const std::string& fingerprint, const core::Catalog& catalog,
                                    const SnapshotCheck& still_current) {
  KIV_TRY_ASSIGN(core::Json summary, encode_projection_summary(catalog));
  return project_source_inner(store, source, fingerprint, summary, std::nullopt, still_current);
}

core::Result<Source> project_source_reviewed(opening::StoreHandle& store, const Source& source,
                                             const std::string& fingerprint, const core::Catalog& catalog,
                                             const SourceContentReview& review,
                                             const SnapshotCheck& still_current) {
  KIV_TRY_ASSIGN(core::Json summary, encode_projection_summary(catalog));
  return project_source_inner(store, source, fingerprint, summary, review, still_current);
}

core::Result<std::vector<std::string>> list_source_payloads(opening::StoreHandle& store, const Source& source,
                                                            ProjectedKind kind) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(payloads_sql(kind), source.project_id, source.id));
  std::vector<std::string> out;
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string text, rows.get<std::string>(0));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kiv::store::projection
