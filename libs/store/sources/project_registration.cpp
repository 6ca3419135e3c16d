#include "store/sources/project_registration.hpp"

#include <fmt/format.h>

#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/files.hpp"
#include "store/events/events.hpp"
#include "store/lookups/store_lookups.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/sources/root_rebinding.hpp"
#include "store/sources/row_pinning.hpp"
#include "store/sources/source_changes.hpp"
#include "store/sqlite/row.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::sources {
namespace {

// A project folder copied or moved with its store brings along the row of the
// root it came from, and that row holds the manifest's key. A second row for
// this root, or this root's row renamed to that key, would only trip over the
// key's uniqueness; the refusal names both roots, says whether the folder was
// moved (and the rebind that repairs it) or copied from a live one.
core::Status refuse_key_of_another_root(opening::StoreHandle& store, const std::string& external_key,
                                        const std::string& canonical) {
  KIV_TRY_ASSIGN(std::optional<ProjectRecord> recorded,
                 find_project_of_key_elsewhere(store, external_key, canonical));
  if (!recorded) return {};
  return core::fail(
      core::Error::storage(recorded_elsewhere_text(*recorded, recorded_root_standing(*recorded), canonical)));
}

}  // namespace

core::Result<ProjectRecord> init_project(opening::StoreHandle& store, const std::filesystem::path& root,
                                         const std::string& external_key, const std::string& name) {
  if (!core::text::is_valid_utf8(root.native())) {
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  }
  KIV_TRY(core::secrets::reject_secret_value(core::Json::array({root.native(), external_key, name})));
  if (core::text::is_blank(external_key) || core::text::is_blank(name)) {
    return core::fail(core::Error::invalid_input("project name and external key must not be empty"));
  }
  KIV_TRY_ASSIGN(std::string canonical, canonical_root(root));
  KIV_TRY_ASSIGN(std::optional<platform::FileKind> kind, platform::file_kind(canonical));
  if (kind != platform::FileKind::Directory) {
    return core::fail(core::Error::invalid_input("project root must be a directory"));
  }

  sqlite::Connection& connection = store.connection;
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
  static const std::string kSelect =
      fmt::format("SELECT {} FROM projects WHERE root=?1", project_row().select_list());
  std::optional<ProjectRecord> found;
  {
    KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, canonical));
    KIV_TRY_ASSIGN(found, project_row().read_first(row));
  }
  ProjectRecord project;
  if (found) {
    project = std::move(*found);
    if (project.external_key != external_key || project.name != name) {
      KIV_TRY(refuse_key_of_another_root(store, external_key, canonical));
      KIV_TRY(connection.execute("UPDATE projects SET external_key=?1,name=?2 WHERE id=?3", external_key,
                                 name, project.id));
      KIV_TRY_ASSIGN(project.project_revision, lookups::bump_project_revision(connection, project.id));
      project.external_key = external_key;
      project.name = name;
    }
  } else {
    KIV_TRY(refuse_key_of_another_root(store, external_key, canonical));
    project = ProjectRecord{core::ulid::generate_now(), external_key, name, canonical, std::nullopt, 0};
    KIV_TRY(connection.execute(
        "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,?2,?3,?4,'source_first')",
        project.id, external_key, name, canonical));
    KIV_TRY(schema::create_legacy_catalog(connection, project.id));
  }
  KIV_TRY(transaction.commit());
  return project;
}

core::Result<Source> register_source(opening::StoreHandle& store, const std::string& project_id,
                                     const SourceRegistration& registration) {
  const SourceRegistration& r = registration;
  KIV_TRY(core::secrets::reject_secret_value(
      core::Json::array({r.domain, r.role, r.locator, r.format, r.adapter})));
  if ((r.role != "primary" && r.role != "supporting") || r.domain.empty() || r.locator.empty() ||
      r.adapter.empty()) {
    return core::fail(
        core::Error::invalid_input("source requires domain, primary/supporting role, locator and adapter"));
  }

  sqlite::Connection& connection = store.connection;
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
  static const std::string kSelect =
      fmt::format("SELECT {},active FROM sources WHERE project_id=?1 AND domain=?2 AND locator=?3",
                  source_row().select_list());
  std::optional<Source> found;
  bool active = false;
  {
    KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, r.domain, r.locator));
    KIV_TRY_ASSIGN(found, source_row().read_first(row));
    if (found) {
      KIV_TRY_ASSIGN(active, row.get<bool>(static_cast<int>(source_row().size())));
    }
  }

  std::optional<SourceState> before;
  Source source;
  if (!found) {
    source = Source{core::ulid::generate_now(),
                    project_id,
                    r.domain,
                    r.role,
                    r.locator,
                    r.format,
                    r.adapter,
                    0,
                    "",
                    SourceFreshness::Stale,
                    core::Json::object()};
    KIV_TRY(
        connection.execute("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                           "VALUES(?1,?2,?3,?4,?5,?6,?7,'stale')",
                           source.id, project_id, r.domain, r.role, r.locator, r.format, r.adapter));
  } else {
    source = std::move(*found);
    if (active && source.role == r.role && source.format == r.format && source.adapter == r.adapter) {
      KIV_TRY(transaction.commit());
      return source;
    }
    before = records::source_state(source, active);
    KIV_TRY(pin_source_rows(connection, source));
    KIV_TRY(connection.execute(
        "UPDATE sources SET role=?1,format=?2,adapter=?3,active=1,revision=revision+1,freshness='stale' "
        "WHERE id=?4",
        r.role, r.format, r.adapter, source.id));
    source.role = r.role;
    source.format = r.format;
    source.adapter = r.adapter;
    source.revision += 1;
    source.freshness = SourceFreshness::Stale;
  }

  KIV_TRY_ASSIGN(uint64_t revision, lookups::bump_project_revision(connection, project_id));
  events::EventRecord event;
  event.id = core::ulid::generate_now();
  event.project_id = project_id;
  event.event_type = "source.registered";
  event.importance = core::event_payload::kDefaultImportance;
  event.summary = "Source authority registration changed";
  core::event_payload::SourceChanged registered;
  fill_source_change(registered, before, records::source_state(source, true), {});
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(event.event_type, registered));
  event.project_revision = revision;
  KIV_TRY_ASSIGN(event.created_at, core::now_unix_millis());
  KIV_TRY(events::append_event(connection, std::move(event)));
  KIV_TRY(transaction.commit());
  return source;
}

}  // namespace kiv::store::sources
