/*
 * Two UPDATE statements rewrite the source reference held inside the patch_json of open proposals:
 * one when a source gets a new revision for the same bytes, one when its URL prefix changes. Rows
 * are picked by values extracted from that JSON, so a proposal bound to something else stays as it
 * was, and matching no row is a success.
 */
#include "store/sources/proposal_binding.hpp"

#include <string>

namespace kiv::store::sources {
namespace {

// The statuses of a proposal that may still be applied.
constexpr std::string_view kOpen = "status IN ('draft','ready','approved')";

}  // namespace

core::Status carry_open_proposals(sqlite::Connection& connection, std::string_view project_id,
                                  std::string_view source_id, uint64_t from_revision, uint64_t to_revision,
                                  std::string_view fingerprint) {
  // Revision and fingerprint must both match: when 1 is carried to 2, a proposal at 1 made from
  // other bytes stays at 1.
  static const std::string kSql =
      "UPDATE mutation_proposals SET "
      "patch_json=json_set(patch_json,'$.target.meta.source_ref.source_revision',?4) "
      "WHERE project_id=?1 AND source_id=?2 AND " +
      std::string(kOpen) +
      " AND json_extract(patch_json,'$.target.meta.source_ref.source_revision')=?3 "
      "AND json_extract(patch_json,'$.target.meta.source_ref.source_fingerprint')=?5";
  // The revisions are bound as integers, because a text parameter would not equal the number
  // json_extract returns.
  KIV_TRY(connection.execute(kSql, std::string(project_id), std::string(source_id),
                             static_cast<int64_t>(from_revision), static_cast<int64_t>(to_revision),
                             std::string(fingerprint)));
  return {};
}

core::Status move_open_proposals(sqlite::Connection& connection, std::string_view project_id,
                                 std::string_view from_url_prefix, std::string_view to_url_prefix) {
  static const std::string kSql =
      "UPDATE mutation_proposals SET patch_json=json_set(patch_json,"
      "'$.target.meta.source_ref.locator',"
      "?3 || substr(json_extract(patch_json,'$.target.meta.source_ref.locator'), length(?2) + 1),"
      "'$.target.meta.source_ref.source_revision',"
      "CASE WHEN json_extract(patch_json,'$.target.meta.source_ref.source_revision')="
      "(SELECT revision FROM sources WHERE sources.id=mutation_proposals.source_id) "
      "THEN json_extract(patch_json,'$.target.meta.source_ref.source_revision') + 1 "
      "ELSE json_extract(patch_json,'$.target.meta.source_ref.source_revision') END,"
      "'$.target.meta.external_key',"
      "CASE WHEN substr(json_extract(patch_json,'$.target.meta.external_key'), 1, length(?2))=?2 "
      "THEN ?3 || substr(json_extract(patch_json,'$.target.meta.external_key'), length(?2) + 1) "
      "ELSE json_extract(patch_json,'$.target.meta.external_key') END) "
      "WHERE project_id=?1 AND " +
      std::string(kOpen) +
      " AND substr(json_extract(patch_json,'$.target.meta.source_ref.locator'), 1, length(?2))=?2";
  KIV_TRY(connection.execute(kSql, std::string(project_id), std::string(from_url_prefix),
                             std::string(to_url_prefix)));
  return {};
}

}  // namespace kiv::store::sources
