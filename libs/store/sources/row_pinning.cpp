/*
 * Writes a source's fingerprint and revision into records and edges whose source_revision is still
 * 0, so that they go on naming that version after the source moves on. The statements are built
 * once per table, in two forms that differ only in the rows they pick: all those of a source, or
 * one rowid.
 */
#include "store/sources/row_pinning.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "store/sources/projected_kind.hpp"

namespace kiv::store::sources {
namespace {

// json_set replaces a member where it stands, so the texts keep their members' order.
constexpr std::string_view kPinnedRef =
    "json_set(source_ref_json,'$.source_fingerprint',?1,'$.source_revision',?2)";
constexpr std::string_view kPinnedPayload =
    "json_set(payload_json,'$.source_ref.source_fingerprint',?1,'$.source_ref.source_revision',?2)";

// ?1 and ?2 are the fingerprint and the revision, so `where` must number its own parameters from
// ?3. For edges no payload_json is set. The source_revision=0 test keeps earlier pins: with the
// source at 3, a row at 0 becomes 3 and a row at 2 stays at 2.
std::string pin_statement(std::string_view table, std::string_view where) {
  const bool edges = table == "edges";
  return fmt::format("UPDATE {} SET source_ref_json={},{}source_revision=?2 WHERE {} AND source_revision=0",
                     table, kPinnedRef, edges ? "" : fmt::format("payload_json={},", kPinnedPayload), where);
}

// Per table (the six kinds, then edges): every row of a source, and one row.
struct PinStatements {
  std::array<std::string, 7> of_source;
  std::array<std::string, 7> of_row;
};

const PinStatements& statements() {
  static const PinStatements kStatements = [] {
    PinStatements out;
    // The bound is <= because the pass after the last kind fills the edges slot; the arrays' size
    // must stay one above the number of kinds.
    for (size_t i = 0; i <= kProjectedKinds.size(); ++i) {
      const std::string_view table = i < kProjectedKinds.size() ? kind_table(kProjectedKinds[i]) : "edges";
      out.of_source[i] = pin_statement(table, "project_id=?3 AND source_id=?4");
      out.of_row[i] = pin_statement(table, "rowid=?3");
    }
    return out;
  }();
  return kStatements;
}

// A name that matches no kind gets the edges slot, so callers must pass a kind's table or edges.
size_t table_index(std::string_view table) {
  for (size_t i = 0; i < kProjectedKinds.size(); ++i)
    if (kind_table(kProjectedKinds[i]) == table) return i;
  return kProjectedKinds.size();
}

}  // namespace

// A failure ends the loop with earlier tables already updated, so this belongs inside a
// transaction that can undo them.
core::Status pin_source_rows(sqlite::Connection& connection, const records::Source& source) {
  const auto revision = static_cast<int64_t>(source.revision);
  for (const std::string& statement : statements().of_source)
    KIV_TRY(connection.execute(statement, source.fingerprint, revision, source.project_id, source.id));
  return {};
}

core::Status pin_row(sqlite::Connection& connection, std::string_view table, int64_t rowid,
                     const records::Source& source) {
  KIV_TRY(connection.execute(statements().of_row[table_index(table)], source.fingerprint,
                             static_cast<int64_t>(source.revision), rowid));
  return {};
}

core::Status pin_edge(sqlite::Connection& connection, int64_t rowid, const records::Source& source) {
  return pin_row(connection, "edges", rowid, source);
}

}  // namespace kiv::store::sources
