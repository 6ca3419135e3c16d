/*
 * Changes a registered source and records each change as one event, and answers questions about
 * past projections from the event log. A transition checks its input, then goes through
 * run_transition, which opens the write transaction, lets an inner step change the rows and fill
 * the payload, and stores the event with them. Each inner step first reloads the source and
 * compares it with the caller's copy, so work based on an outdated copy is refused. The source's
 * rows are pinned before a step that raises its revision. The history queries read
 * "source.projected" events, taking a long payload only as far as needed.
 */
#include "store/sources/source_transitions.hpp"

#include <fmt/format.h>

#include <array>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/secrets/rejection.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sources/row_pinning.hpp"
#include "store/sources/source_changes.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::sources {
namespace {

// SQLite integers are signed 64-bit, so an unsigned revision above this can be neither bound nor
// matched.
constexpr int64_t kMaxSqlInteger = INT64_MAX;

// How many leading bytes of a projection's payload are read for its revision:
// "after" and "before" are the source's rows, small beside the change list that
// follows them.
constexpr size_t kProjectionPrefixBytes = 16 * 1024;

// Reads the revision of the source after a projection from the start of its
// payload, as the store's encoder writes it: members in name order, so "after"
// (the source's row once projected, whose "revision" is the payload's
// "source_revision"), "before" and "change_schema" come before the change list.
// Parsing stops at "changes"; a payload of another shape gives nothing.
class ProjectedPrefix final : public nlohmann::json_sax<core::Json> {
 public:
  // Gives a value only when the scan got as far as "changes" and saw schema 1, so a cut-off or
  // differently ordered payload yields nothing. For
  // {"after":{"revision":7},"before":null,"change_schema":1,"changes":[ the scan stores 7, then 1,
  // stops at "changes" and returns 7.
  std::optional<uint64_t> revision() const {
    if (!reached_changes_ || change_schema_ != 1) return std::nullopt;
    return after_revision_;
  }

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  // A negative number can't be a revision, so it counts as no value; it still overwrites an
  // earlier one.
  bool number_integer(number_integer_t value) override {
    return scalar(value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Depth 1 is inside the payload object and depth 2 inside one of its members, so a "revision"
    // nested deeper in "after" is not mistaken for the source's own.
    if (depth_ == 1) {
      top_key_ = name;
      // In byte order '_' sorts before 's', so "change_schema" has already been read when
      // "changes" comes up.
      if (name == "changes") {
        reached_changes_ = true;
        // Returning false makes the parser stop, which is the normal end of a successful scan and
        // keeps the change list from being parsed.
        return false;
      }
    } else if (depth_ == 2 && in_after_) {
      after_key_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open(bool object) {
    // The payload itself must be an object.
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && top_key_ == "after") {
      // An array under "after" is not a source row, so the scan stops without a result.
      if (!object) return false;
      in_after_ = true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    // Leaving "after" clears the flag while the depth is still 2; otherwise a "revision" inside
    // "before" would replace the one just read.
    if (depth_ == 2 && in_after_) in_after_ = false;
    if (depth_ == 1) return false;  // the whole payload ended before its change list
    --depth_;
    return true;
  }
  bool scalar(std::optional<uint64_t> value) {
    // A bare value at the top is not an event payload.
    if (depth_ == 0) return false;
    if (depth_ == 1 && top_key_ == "change_schema") change_schema_ = value;
    if (depth_ == 2 && in_after_ && after_key_ == "revision") after_revision_ = value;
    return true;
  }

  // Counts the containers now open, objects and arrays alike.
  int depth_ = 0;
  bool in_after_ = false;
  bool reached_changes_ = false;
  std::string top_key_;
  std::string after_key_;
  std::optional<uint64_t> change_schema_;
  std::optional<uint64_t> after_revision_;
};

// The integer "source_revision" of the event at `rowid`, as json_extract reads
// it; nothing when it is absent or not an integer.
core::Result<std::optional<int64_t>> extracted_revision(sqlite::Connection& connection, int64_t rowid) {
  // The outer optional says whether the event exists, the inner one whether the CASE gave an
  // integer or NULL.
  KIV_TRY_ASSIGN(std::optional<std::optional<int64_t>> revision,
                 connection.query_optional_value<std::optional<int64_t>>(
                     "SELECT CASE WHEN json_type(payload_json,'$.source_revision')='integer' "
                     "THEN json_extract(payload_json,'$.source_revision') END FROM events WHERE rowid=?1",
                     rowid));
  // A missing event and a missing revision are the same answer to the callers.
  if (!revision) return std::optional<int64_t>{};
  return *revision;
}

// The "source_revision" of the "source.projected" event at `rowid`. A long
// payload is read only as far as its "after" row; anything else is read whole.
core::Result<std::optional<int64_t>> projected_revision(sqlite::Connection& connection, int64_t rowid) {
  KIV_TRY_ASSIGN(sqlite::Connection::ValuePrefix prefix,
                 connection.read_value_prefix("events", "payload_json", rowid, kProjectionPrefixBytes));
  std::optional<uint64_t> read;
  // The value is longer than what was read, so only its start is at hand. A payload that fits in
  // the prefix goes straight to json_extract below.
  if (prefix.size > prefix.bytes.size()) {
    ProjectedPrefix handler;
    // The return value is ignored because stopping at "changes" also reports false; the handler
    // itself knows whether its result counts. The last argument turns off the check for the end of
    // input, since the text is cut off.
    nlohmann::json::sax_parse(prefix.bytes, &handler, nlohmann::json::input_format_t::json, false);
    read = handler.revision();
  }
  // Falls back to reading the whole payload when the prefix gave nothing, or a number that the
  // cast below could not hold.
  if (!read || *read > static_cast<uint64_t>(kMaxSqlInteger)) return extracted_revision(connection, rowid);
  const auto revision = static_cast<int64_t>(*read);
  // In builds with cross-checking on, the shortcut is compared with the full extraction; in others
  // this block costs nothing.
  if constexpr (core::kCrossCheck) {
    auto whole = extracted_revision(connection, rowid);
    if (!whole) core::cross_check_failed("a projection's source revision", whole.error().display());
    if (*whole != std::optional<int64_t>(revision)) {
      core::cross_check_failed("a projection's source revision",
                               fmt::format("read {} from the payload's start, {} from the whole payload",
                                           revision, whole->has_value() ? std::to_string(**whole) : "none"));
    }
  }
  return std::optional<int64_t>(revision);
}

// The configuration is stored as its compact text, which must read back.
core::Status check_config_text(const core::Json& config) {
  if (core::json::texts_are_utf8(config)) return {};
  return core::fail(core::Error::json("source configuration contains text that is not valid UTF-8"));
}

core::Error changed_during_indexing(const Source& source) {
  return core::Error::source_conflict(fmt::format("source {} changed during indexing", source.id));
}

// Runs one source transition: the expected revision is the project's as read
// just before the transaction, so a write committed in between is a conflict.
// The inner step fills the source's change into the payload, which may hold
// members of the transition's own.
template <class Inner>
core::Result<Source> run_transition(opening::StoreHandle& store, const Source& source, std::string event_type,
                                    std::string summary, core::event_payload::SourceChanged payload,
                                    Inner&& inner) {
  // Read outside the transaction on purpose: this revision is what the transaction expects to
  // find, and reading it inside would hide a write made in between.
  KIV_TRY_ASSIGN(ProjectRecord project, find_project_by_id(store, source.project_id));
  events::NewEvent event = events::new_event(std::move(event_type), std::move(summary));
  payload.source_id = source.id;
  // The payload can be encoded only after the inner step, which is what fills in the states and
  // changes. An error from either is returned, so the event is not completed without its change
  // record.
  auto write = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) -> core::Result<Source> {
    KIV_TRY_ASSIGN(Source row, inner(c, payload));
    KIV_TRY_ASSIGN(e.payload, core::event_payload::typed_payload(e.event_type, payload));
    return row;
  };
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(store, source.project_id, project.project_revision,
                                               std::move(event), write));
  return std::move(written.value);
}

// A transition that changes only the source row: its change list is empty.
template <class Update>
auto row_only_inner(const Source& source, Update update) {
  // Holds `source` by reference, so the result must be used while the caller's source is alive, as
  // the callers here do by passing it straight to run_transition. `update` is copied, but what it
  // captured by reference must outlive the call as well.
  return [&source, update](sqlite::Connection& c,
                           core::event_payload::SourceChanged& payload) -> core::Result<Source> {
    KIV_TRY_ASSIGN(Source row, load_active_source_row(c, source));
    // Taken before `update` changes `row` in place; afterwards the old state would be lost.
    const SourceState before = records::source_state(row, true);
    // `update` has to make the same change to the table and to `row`, because the event's after
    // state and the returned source are built from `row` and not read back.
    KIV_TRY(update(c, row));
    fill_source_change(payload, before, records::source_state(row, true), {});
    return row;
  };
}

// The table name is put into the text, as SQL can't bind one; it comes from kProjectedTables, not
// from input.
std::string deactivate_statement(std::string_view table) {
  return fmt::format("UPDATE {} SET active=0 WHERE project_id=?1 AND source_id=?2 AND active=1", table);
}

}  // namespace

core::Result<Source> load_active_source_row(sqlite::Connection& connection, const Source& copy) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM sources WHERE project_id=?1 AND id=?2 AND active=1", source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, copy.project_id, copy.id));
  KIV_TRY_ASSIGN(std::optional<Source> found, source_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("source {}", copy.id)));
  const Source& s = *found;
  // Freshness is left out of the comparison, so a copy whose freshness alone is outdated still
  // passes. Configurations are compared as JSON values and not as stored text.
  if (s.revision != copy.revision || s.locator != copy.locator || s.fingerprint != copy.fingerprint ||
      !core::json::json_equal(s.config, copy.config) || s.adapter != copy.adapter || s.role != copy.role ||
      s.format != copy.format) {
    // The source exists but is not the one the caller read, so this is a conflict and not
    // NotFound.
    return core::fail(changed_during_indexing(copy));
  }
  return std::move(*found);
}

// Sets a new configuration and marks the source stale, leaving its revision alone, which is why no
// rows are pinned here.
core::Result<Source> configure_source(opening::StoreHandle& store, const Source& source,
                                      const core::Json& config) {
  KIV_TRY(core::secrets::reject_secret_value(config));
  if (!config.is_object())
    return core::fail(core::Error::invalid_input("source configuration must be an object"));
  KIV_TRY(check_config_text(config));
  KIV_TRY_ASSIGN(Source current, load_active_source_row(store.connection, source));
  // An equal configuration returns the current source without a transaction, so repeating the call
  // adds no event and leaves the freshness as it is.
  if (current.config.is_object() && core::json::json_equal(current.config, config)) return current;
  return run_transition(store, source, "source.configured", "Source parsing configuration changed",
                        core::event_payload::SourceChanged{},
                        row_only_inner(source, [&config](sqlite::Connection& c, Source& row) -> core::Status {
                          KIV_TRY(c.execute("UPDATE sources SET config_json=?1,freshness='stale' WHERE id=?2",
                                            core::json::compact(config), row.id));
                          // Keeps the in-memory row in step with the UPDATE.
                          row.config = config;
                          row.freshness = SourceFreshness::Stale;
                          return {};
                        }));
}

core::Result<Source> relocate_source(opening::StoreHandle& store, const Source& source,
                                     const std::string& locator, const core::Json& config,
                                     const SourceLockGuard& guard) {
  // Checked first, so a guard taken for another database stops the call before anything is read or
  // written.
  KIV_TRY(check_source_lock_guard(store, guard));
  KIV_TRY(core::secrets::reject_secret_value(config));
  KIV_TRY(core::secrets::reject_secret_str(locator));
  if (locator.size() <= 6 || !locator.starts_with("file://") || locator == source.locator ||
      !config.is_object()) {
    return core::fail(
        core::Error::invalid_input("relocation requires a distinct file locator and source configuration"));
  }
  KIV_TRY(check_config_text(config));
  return run_transition(
      store, source, "source.relocated", "Source binding relocated; identity and history retained",
      core::event_payload::SourceChanged{},
      row_only_inner(source, [&](sqlite::Connection& c, Source& row) -> core::Status {
        // Has no condition on `active`, so a retired source still holds its locator. It runs
        // inside the transaction, so the answer can't change before the UPDATE.
        KIV_TRY_ASSIGN(
            bool owned,
            c.query_value<bool>(
                "SELECT EXISTS(SELECT 1 FROM sources WHERE project_id=?1 AND locator=?2 AND id<>?3)",
                row.project_id, locator, row.id));
        if (owned) {
          return core::fail(
              core::Error::source_conflict("relocation target is already owned by a retained source"));
        }
        // Its rows keep naming the revision they were projected at.
        KIV_TRY(pin_source_rows(c, row));
        // The revision goes up because the source now points elsewhere. With the source at 4, the
        // rows are pinned to 4 above and the source becomes 5; pinning after this would give them
        // 5, at which nothing was projected.
        KIV_TRY(c.execute(
            "UPDATE sources SET locator=?1,config_json=?2,freshness='stale',revision=revision+1 WHERE id=?3",
            locator, core::json::compact(config), row.id));
        row.locator = locator;
        row.config = config;
        row.freshness = SourceFreshness::Stale;
        row.revision += 1;
        return {};
      }));
}

// Deactivates the source and its projected rows in one transaction and keeps them all in their
// tables, so history stays readable.
core::Status retire_source(opening::StoreHandle& store, const Source& source) {
  // One statement for each projected table, built on the first call; the array's size must match
  // that of kProjectedTables.
  static const std::array<std::string, 7> kDeactivate = [] {
    std::array<std::string, 7> out;
    for (size_t i = 0; i < kProjectedTables.size(); ++i) out[i] = deactivate_statement(kProjectedTables[i]);
    return out;
  }();
  auto inner = [&source](sqlite::Connection& c,
                         core::event_payload::SourceChanged& payload) -> core::Result<Source> {
    KIV_TRY_ASSIGN(Source row, load_active_source_row(c, source));
    const SourceState before = records::source_state(row, true);
    // Collected while the rows are still active, since the query selects only active ones; after
    // the loop below it would find none and the event would list no removals.
    KIV_TRY_ASSIGN(ProjectionCollection active_rows, collect_projection_changes(c, row));
    // Comes before the revision moves, so the rows keep the revision they came from.
    KIV_TRY(pin_source_rows(c, row));
    for (const std::string& statement : kDeactivate) KIV_TRY(c.execute(statement, row.project_id, row.id));
    KIV_TRY(
        c.execute("UPDATE sources SET active=0,freshness='stale',revision=revision+1 WHERE id=?1", row.id));
    row.revision += 1;
    row.freshness = SourceFreshness::Stale;
    // Compared with an empty collection, each row that was active is reported as Removed. The
    // `false` marks the source as inactive in the after state.
    fill_source_change(payload, before, records::source_state(row, false),
                       diff_projection_changes(active_rows, {}));
    return row;
  };
  KIV_TRY(run_transition(store, source, "source.retired", "Source removed from the active authority mapping",
                         core::event_payload::SourceChanged{}, inner));
  return {};
}

core::Result<Source> set_source_freshness(opening::StoreHandle& store, const Source& source,
                                          SourceFreshness freshness) {
  // Marking a source fresh without projecting it would claim that its rows match its content, so
  // this path can only lower trust in it.
  if (freshness == SourceFreshness::Fresh) {
    return core::fail(core::Error::invalid_input("only a successful projection can mark a source fresh"));
  }
  KIV_TRY_ASSIGN(Source current, load_active_source_row(store.connection, source));
  // The freshness is already the one asked for, so no event is written.
  if (current.freshness == freshness) return current;
  // The same word goes into the event's payload and into the column, so the two can't differ.
  const core::Json word = core::codec::to_json(freshness);
  return run_transition(
      store, source, "source.freshness_changed", "Source requires a successful projection",
      core::event_payload::SourceChanged{.freshness = word.get<std::string>()},
      row_only_inner(source, [&](sqlite::Connection& c, Source& row) -> core::Status {
        KIV_TRY(c.execute("UPDATE sources SET freshness=?1 WHERE id=?2", word.get<std::string>(), row.id));
        row.freshness = freshness;
        return {};
      }));
}

// Maps kind and external key to row id for the source's objects. There is no condition on
// `active`, so the keys of deactivated rows are included and their ids can be found again.
core::Result<SourceObjectKeys> list_source_object_keys(opening::StoreHandle& store, const Source& source) {
  static const std::array<std::string, 6> kSelect = [] {
    std::array<std::string, 6> out;
    for (ProjectedKind kind : kProjectedKinds) {
      // Indexed by the kind's numeric value, so the kinds must number from 0 to 5 without gaps.
      out[static_cast<size_t>(kind)] = fmt::format(
          "SELECT external_key,id FROM {} WHERE project_id=?1 AND source_id=?2", kind_table(kind));
    }
    return out;
  }();
  SourceObjectKeys keys;
  for (ProjectedKind kind : kProjectedKinds) {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   store.connection.query(kSelect[static_cast<size_t>(kind)], source.project_id, source.id));
    while (true) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string key, rows.get<std::string>(0));
      KIV_TRY_ASSIGN(std::string id, rows.get_ulid(1));
      // `emplace` keeps the first id if a key turns up twice within a kind.
      keys.emplace(std::pair{kind, std::move(key)}, std::move(id));
    }
  }
  return keys;
}

core::Result<std::vector<std::string>> latest_source_warnings(opening::StoreHandle& store,
                                                              const Source& source) {
  // The outer optional is empty when the source has no projection event, the inner one when that
  // event has no warnings. The unary plus keeps SQLite from using an index on project_revision for
  // the ordering.
  KIV_TRY_ASSIGN(std::optional<std::optional<std::string>> warnings,
                 store.connection.query_optional_value<std::optional<std::string>>(
                     "SELECT json_extract(payload_json,'$.warnings') FROM events WHERE project_id=?1\n"
                     "AND event_type='source.projected' AND json_extract(payload_json,'$.source_id')=?2 "
                     "ORDER BY +project_revision DESC LIMIT 1",
                     source.project_id, source.id));
  if (!warnings || !*warnings) return std::vector<std::string>{};
  return core::codec::read_text<std::vector<std::string>>(**warnings);
}

// Asks whether any source of the project was projected with this fingerprint after `revision`. The
// comparison is strict, so a projection at `revision` itself doesn't count.
core::Result<bool> fingerprint_projected_since(opening::StoreHandle& store, const std::string& project_id,
                                               const std::string& fingerprint, uint64_t revision) {
  // Refused here because the cast to a signed integer below would turn it negative, and every
  // event would then count as later.
  if (revision > static_cast<uint64_t>(kMaxSqlInteger)) {
    return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
  }
  KIV_TRY_ASSIGN(
      int64_t found,
      store.connection.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND event_type='source.projected' "
          "AND project_revision>?2 AND json_extract(payload_json,'$.fingerprint')=?3)",
          project_id, static_cast<int64_t>(revision), fingerprint));
  return found != 0;
}

core::Result<std::optional<int64_t>> projection_time(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     const std::string& source_id, uint64_t source_revision) {
  if (source_revision > static_cast<uint64_t>(kMaxSqlInteger)) {
    return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
  }
  // The source's projections, newest first, from their own index; only the one
  // being compared has its payload read.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query("SELECT rowid,created_at FROM events WHERE project_id=?1 "
                                        "AND event_type='source.projected' "
                                        "AND json_extract(payload_json,'$.source_id')=?2 "
                                        "ORDER BY project_revision DESC",
                                        project_id, source_id));
  // Stops at the first match, so the newest projection at that revision gives the time, and older
  // payloads are not opened once it is found.
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return std::optional<int64_t>{};
    KIV_TRY_ASSIGN(int64_t rowid, rows.get<int64_t>(0));
    KIV_TRY_ASSIGN(std::optional<int64_t> revision, projected_revision(store.connection, rowid));
    // An event without a readable revision is passed over, not treated as an error.
    if (revision && *revision == static_cast<int64_t>(source_revision)) {
      KIV_TRY_ASSIGN(int64_t created_at, rows.get<int64_t>(1));
      return std::optional<int64_t>{created_at};
    }
  }
}

// Answers projection_time for all sources of a project in one pass; a caller with many rows to
// date does one lookup in the map for each instead of one query.
core::Result<ProjectionTimes> projection_times(opening::StoreHandle& store, const std::string& project_id) {
  // Newest first, so the first time kept for a pair is the one projection_time gives. The
  // projections come from their own index, sorted, not from a walk of the log in its order.
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      store.connection.query("SELECT json_extract(payload_json,'$.source_id'),rowid,created_at FROM events "
                             "WHERE project_id=?1 AND event_type='source.projected' "
                             "ORDER BY +project_revision DESC",
                             project_id));
  ProjectionTimes times;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return times;
    KIV_TRY_ASSIGN(std::optional<std::string> source_id, rows.get<std::optional<std::string>>(0));
    KIV_TRY_ASSIGN(int64_t rowid, rows.get<int64_t>(1));
    KIV_TRY_ASSIGN(int64_t created_at, rows.get<int64_t>(2));
    // An event that names no source can't be keyed, so it is skipped before its payload is read
    // for the revision.
    if (!source_id) continue;
    KIV_TRY_ASSIGN(std::optional<int64_t> revision, projected_revision(store.connection, rowid));
    // A negative value would wrap to a huge number in the cast below and be filed under a false
    // revision.
    if (!revision || *revision < 0) continue;
    // `emplace` leaves an existing entry alone. If a source was projected at revision 5 at time
    // 100 and again at time 200, the newer event comes first, 200 is kept and 100 is dropped.
    times.emplace(std::pair(std::move(*source_id), static_cast<uint64_t>(*revision)), created_at);
  }
}

}  // namespace kiv::store::sources
