/*
 * Derives a project's single workstream from its id and stores it, with owners for work items that
 * have none. A hash becomes the id text, the catalog is built and validated in memory, and one
 * shared fill step writes it for a whole project or for one source. A rerun adds only what is
 * missing: the stored mode guards the catalog rows, and ownership rows that exist are skipped. No
 * transaction is opened here, so undoing a failure part way is left to the caller.
 */
#include "store/schema/legacy_catalog.hpp"

#include <openssl/evp.h>

#include <array>
#include <optional>

#include "core/codec/record.hpp"
#include "core/workstream/workstream_rules.hpp"

namespace kiv::store::schema {

using core::workstream::Workstream;
using core::workstream::WorkstreamCatalog;
using core::workstream::WorkstreamState;

namespace {

// Part of the hashed input: changing it would give every project a new id that no longer matches
// the rows already stored.
constexpr std::string_view kLegacyIdPrefix = "kiv:legacy-workstream:v1:";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 128 bits as ULID text: 26 base32 digits, the first carrying the top 3 bits.
std::string ulid_text_from_bytes(const std::array<unsigned char, 16>& bytes) {
  unsigned __int128 value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  std::string text(26, '0');
  // Digits are filled from the last one back, five bits at a time: the value 33 puts '1' at index
  // 25, leaves 1, and puts '1' at index 24. The last 25 digits take 125 bits, so the first is
  // between 0 and 7.
  for (int i = 25; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return text;
}

}  // namespace

std::string legacy_workstream_id(std::string_view project_id) {
  std::string input(kLegacyIdPrefix);
  input += project_id;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 16> head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return ulid_text_from_bytes(head);
}

core::Result<WorkstreamCatalog> build_legacy_catalog(std::string_view project_id) {
  Workstream main;
  main.id = legacy_workstream_id(project_id);
  main.project_id = std::string(project_id);
  main.external_key = "main";
  main.title = "Main";
  main.state = WorkstreamState::Active;
  main.authority_version = 1;
  WorkstreamCatalog catalog;
  catalog.version = 1;
  catalog.project_id = std::string(project_id);
  // Must come before the move below, after which main.id can no longer be relied on.
  catalog.legacy_default = main.id;
  catalog.workstreams.push_back(std::move(main));
  // A project id the catalog rules refuse (empty, over 128 bytes, control characters) yields no catalog.
  KIV_TRY(core::workstream::validate_workstream_catalog(catalog));
  return catalog;
}

namespace {

// The catalog row and its workstream when missing, then owners for the work
// items without one: all of the project's, or those of one source.
core::Status fill_legacy_catalog(sqlite::Connection& connection, std::string_view project_id,
                                 std::optional<std::string_view> source_id) {
  KIV_TRY_ASSIGN(std::optional<std::string> mode,
                 connection.query_optional_value<std::string>(
                     "SELECT mode FROM workstream_catalogs WHERE project_id=?1", project_id));
  if (mode && *mode == "source") return {};
  // Built even when the catalog row exists, because the ownership inserts need the derived id.
  KIV_TRY_ASSIGN(WorkstreamCatalog catalog, build_legacy_catalog(project_id));
  const Workstream& main = catalog.workstreams.front();
  if (!mode) {
    KIV_TRY(
        connection.execute("INSERT INTO workstream_catalogs(project_id,version,mode,legacy_default,revision) "
                           "VALUES(?1,1,'legacy',?2,1)",
                           project_id, main.id));
    KIV_TRY(connection.execute(
        "INSERT INTO workstreams(project_id,id,external_key,active,payload_json) VALUES(?1,?2,?3,1,?4)",
        project_id, main.id, main.external_key, core::codec::to_text(main)));
  }
  if (source_id) {
    // The SELECT needs its WHERE: without one SQLite would take the ON of ON CONFLICT for a join
    // condition.
    KIV_TRY(connection.execute(
        "INSERT INTO workstream_ownership(project_id,work_item_id,workstream_id,revision)\n"
        "SELECT project_id,id,?2,1 FROM work_items WHERE project_id=?1 AND source_id=?3\n"
        "ON CONFLICT(project_id,work_item_id) DO NOTHING",
        project_id, main.id, *source_id));
    return {};
  }
  KIV_TRY(
      connection.execute("INSERT INTO workstream_ownership(project_id,work_item_id,workstream_id,revision)\n"
                         "SELECT project_id,id,?2,1 FROM work_items WHERE project_id=?1\n"
                         "ON CONFLICT(project_id,work_item_id) DO NOTHING",
                         project_id, main.id));
  return {};
}

}  // namespace

core::Status create_legacy_catalog(sqlite::Connection& connection, std::string_view project_id) {
  // nullopt means the whole project; an empty source id would instead select only work items whose
  // source_id is empty.
  return fill_legacy_catalog(connection, project_id, std::nullopt);
}

core::Status create_legacy_catalog_for_source(sqlite::Connection& connection, std::string_view project_id,
                                              std::string_view source_id) {
  return fill_legacy_catalog(connection, project_id, source_id);
}

core::Status ensure_legacy_catalogs(sqlite::Connection& connection) {
  std::vector<std::string> projects;
  {
    // All ids are read and the statement has left its scope before the first insert, so the loop
    // below does not write while this read is still open.
    KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare("SELECT id FROM projects ORDER BY id"));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, stmt.get_text(0));
      projects.push_back(std::move(id));
    }
  }
  for (const std::string& project : projects) KIV_TRY(create_legacy_catalog(connection, project));
  return {};
}

}  // namespace kiv::store::schema
