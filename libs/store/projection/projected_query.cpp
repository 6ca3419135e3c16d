#include "store/projection/projected_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/file_url.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/payload_screen.hpp"
#include "store/projection/projected_payload.hpp"
#include "store/projection/remembering_screen.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::projection {

KIV_ROW_LAYOUT(ProjectedEntityRow, projected_entity_row, nested<&R::source, &records::source_row>("s"),
               column<&R::payload_json>("e.payload_json"),
               column<&R::project_revision>("p.project_revision"));

namespace {

constexpr std::array<std::string_view, 6> kTables = {"goals",      "plans",     "rules",
                                                     "work_items", "decisions", "evidence"};
constexpr std::array<std::string_view, 6> kDisplayNames = {"Goal",     "Plan",     "Rule",
                                                           "WorkItem", "Decision", "Evidence"};

// Which rows a lookup keeps: the one with a key, or the ones with a key or id. Every: all of them, the
// keyed lookups' read that a cross-checked build holds the listing against. Current: the work items
// whose status is claimed or in progress, the twin of the listing of current work.
enum class Match { Key, KeyOrId, Every, Current };
constexpr size_t kMatches = 4;

// The rows of current work: the status column is the payload's own status, written with it.
constexpr std::string_view kCurrentWorkFilter = " AND e.status IN ('claimed','in_progress')";

std::string select_text(core::EntityKind kind, bool scoped, Match match) {
  std::string_view table = entity_table(kind);
  std::string visibility = scoped ? visibility_clause(table, "e.id") : std::string("1");
  // One constant statement per match, so a lookup by key (or id) searches the unique index instead of
  // scanning the project's rows as a condition on an optional parameter would.
  std::string_view filter = match == Match::Key       ? " AND e.external_key=?2"
                            : match == Match::KeyOrId ? " AND (e.external_key=?2 OR e.id=?2)"
                            : match == Match::Current ? kCurrentWorkFilter
                                                      : "";
  // Equal keys (two sources declaring one key) come back in id order, so a lookup by key is repeatable.
  return fmt::format(
      "SELECT {} FROM {} e\n"
      "        JOIN sources s ON e.source_id=s.id AND e.project_id=s.project_id\n"
      "        JOIN projects p ON e.project_id=p.id\n"
      "        WHERE ({}) AND e.project_id=?1 AND e.active=1 AND s.active=1{}\n"
      "        ORDER BY e.external_key,e.id",
      projected_entity_row().select_list(), table, visibility, filter);
}

// The statement text of each (kind, scoped, match): the text depends on nothing else.
const std::string& select_for(core::EntityKind kind, bool scoped, Match match) {
  static const auto texts = [] {
    std::array<std::array<std::array<std::string, kMatches>, 2>, kTables.size()> out;
    for (size_t i = 0; i < kTables.size(); ++i)
      for (size_t m = 0; m < kMatches; ++m) {
        out[i][0][m] = select_text(static_cast<core::EntityKind>(i), false, static_cast<Match>(m));
        out[i][1][m] = select_text(static_cast<core::EntityKind>(i), true, static_cast<Match>(m));
      }
    return out;
  }();
  return texts[static_cast<size_t>(kind)][scoped ? 1 : 0][static_cast<size_t>(match)];
}

// Every active row of a kind without a join to its source: the row's source id, payload and the
// project's revision. Joining each row to its source costs two index searches a row; the project's
// few active sources are read once instead (active_sources_text) and each row is matched to them.
// With `current`, only the work items of current work, sought by their status (the planner, which has
// no statistics, would otherwise walk every row in key order to spare the sort of a few). Beside it,
// the same rows counted by source, so that the listing's records are made in a list of their size.
struct AllRowsTexts {
  std::string rows;
  std::string counts;
};

AllRowsTexts all_rows_texts(core::EntityKind kind, bool scoped, bool current) {
  std::string_view table = entity_table(kind);
  std::string visibility = scoped ? visibility_clause(table, "e.id") : std::string("1");
  const std::string_view filter = current ? kCurrentWorkFilter : "";
  const std::string_view index = current ? " INDEXED BY work_status" : "";
  return {.rows = fmt::format("SELECT e.source_id,e.payload_json,p.project_revision FROM {} e{}\n"
                              "        JOIN projects p ON e.project_id=p.id\n"
                              "        WHERE ({}) AND e.project_id=?1 AND e.active=1{}\n"
                              "        ORDER BY e.external_key,e.id",
                              table, index, visibility, filter),
          .counts = fmt::format("SELECT e.source_id,count(*) FROM {} e{}\n"
                                "        WHERE ({}) AND e.project_id=?1 AND e.active=1{}\n"
                                "        GROUP BY e.source_id",
                                table, index, visibility, filter)};
}

const AllRowsTexts& all_rows_for(core::EntityKind kind, bool scoped, bool current) {
  static const auto texts = [] {
    std::array<std::array<AllRowsTexts, 2>, kTables.size()> out;
    for (size_t i = 0; i < kTables.size(); ++i) {
      out[i][0] = all_rows_texts(static_cast<core::EntityKind>(i), false, false);
      out[i][1] = all_rows_texts(static_cast<core::EntityKind>(i), true, false);
    }
    return out;
  }();
  static const std::array<AllRowsTexts, 2> current_texts = {
      all_rows_texts(core::EntityKind::WorkItem, false, true),
      all_rows_texts(core::EntityKind::WorkItem, true, true)};
  if (current) return current_texts[scoped ? 1 : 0];
  return texts[static_cast<size_t>(kind)][scoped ? 1 : 0];
}

const std::string& active_sources_text() {
  static const std::string text = fmt::format("SELECT {} FROM sources s WHERE s.project_id=?1 AND s.active=1",
                                              records::source_row().select_list("s"));
  return text;
}

// Copies of payload texts that stay in place: each is appended to a block with room for it, and a
// block never grows past the room it was made with, so no text is copied twice. Blocks start small, for
// the lookup of one key, and double up to a cap, for the listing of many rows.
class ProjectedPayloads {
 public:
  std::string_view add(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
      next_block_ = blocks_.empty() ? kFirstBlockSize : std::min(next_block_ * 2, kMaxBlockSize);
      blocks_.emplace_back().reserve(std::max(next_block_, text.size()));
    }
    std::string& block = blocks_.back();
    const size_t at = block.size();
    block.append(text);
    return {block.data() + at, text.size()};
  }

 private:
  static constexpr size_t kFirstBlockSize = size_t{4} << 10;
  static constexpr size_t kMaxBlockSize = size_t{256} << 10;
  std::vector<std::string> blocks_;
  size_t next_block_ = 0;
};

// A projected row as read, before its payload is decoded.
struct RawRow {
  size_t source = 0;         // index into the sources its reader matched it to
  std::string_view payload;  // the statement's own while it is on the row, else held by a ProjectedPayloads
  uint64_t project_revision = 0;
};

// The one reader of projected rows. Its statement gives each row's source in its first
// `sources.width()` columns, then the row's payload and the project's revision. `sources` turns
// a row's source columns into the index of a source it keeps, or none for a row to leave out, as
// a join to the project's active sources leaves it out. Each row kept goes to `take` while the
// statement is on it, so its payload is the statement's own until `take` returns.
template <class Sources, class Take>
core::Status step_projected_rows(sqlite::Statement& rows, Sources& sources, Take&& take) {
  const int payload_column = sources.width();
  std::string checked;  // a payload the column gives only through its checked read
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return {};
    KIV_TRY_ASSIGN(std::optional<size_t> source, sources.match(rows));
    if (!source) continue;
    RawRow row{.source = *source};
    if (const std::optional<std::string_view> payload = rows.text_cell(payload_column)) {
      row.payload = *payload;
    } else {
      // The column's own error.
      KIV_TRY_ASSIGN(checked, rows.get<std::string>(payload_column));
      row.payload = checked;
    }
    KIV_TRY_ASSIGN(row.project_revision, rows.get<uint64_t>(payload_column + 1));
    KIV_TRY(take(row));
  }
}

// Every row a statement gives, its payload copied to `payloads`.
template <class Sources>
core::Result<std::vector<RawRow>> read_projected_rows(sqlite::Statement& rows, Sources& sources,
                                                      ProjectedPayloads& payloads) {
  std::vector<RawRow> out;
  KIV_TRY(step_projected_rows(rows, sources, [&](RawRow row) -> core::Status {
    row.payload = payloads.add(row.payload);
    out.push_back(row);
    return {};
  }));
  return out;
}

// The sources of rows joined to all their source's columns (projected_entity_row's): a source's
// columns are decoded at its first row only, since its id is the key of the one `sources` row that
// all its rows join, so decoding again would give the same. The rows of one source share its record.
class JoinedSources {
 public:
  int width() const { return static_cast<int>(records::source_row().size()); }

  core::Result<std::optional<size_t>> match(const sqlite::Statement& row) {
    const std::optional<std::string_view> id = row.text_cell(0);
    if (id)
      if (auto seen = decoded_.find(*id); seen != decoded_.end()) return std::optional<size_t>(seen->second);
    KIV_TRY_ASSIGN(records::Source source, records::source_row().read(row, 0));
    const size_t index = sources_.size();
    decoded_.emplace(source.id, index);
    sources_.push_back(std::make_shared<const records::Source>(std::move(source)));
    return std::optional<size_t>(index);
  }

  const std::shared_ptr<const records::Source>& at(size_t i) const { return sources_[i]; }

 private:
  std::map<std::string, size_t, std::less<>> decoded_;  // id -> index into sources_
  std::vector<std::shared_ptr<const records::Source>> sources_;
};

// The project's active sources, read once before rows that name only their source's id: each
// source read into its record or the error its columns give, so a row fails only when it names a
// source that fails, as it did when joined to it. The projected rows of a source share its record.
class ActiveSources {
 public:
  static core::Result<ActiveSources> read(sqlite::Connection& connection, const std::string& project_id) {
    ActiveSources out;
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(active_sources_text(), project_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) return out;
      // The id is the table's text key: a row without one can match no projected row.
      const std::optional<std::string_view> id = rows.text_cell(0);
      if (!id) continue;
      out.ids_.emplace_back(*id);
      core::Result<records::Source> source = records::source_row().read(rows, 0);
      if (source) {
        out.sources_.emplace_back(std::make_shared<const records::Source>(std::move(*source)));
      } else {
        out.sources_.emplace_back(core::fail(std::move(source).error()));
      }
    }
  }

  int width() const { return 1; }

  // The source whose id column 0 names; none for a row of no active source.
  core::Result<std::optional<size_t>> match(const sqlite::Statement& row) {
    const std::optional<std::string_view> id = row.text_cell(0);
    if (!id) return std::optional<size_t>{};
    // A source's rows mostly come one after another: look it up once for each run of them.
    if (!looked_up_ || *id != last_id_) {
      last_ = find(*id);
      last_id_ = *id;
      looked_up_ = true;
    }
    if (!last_) return std::optional<size_t>{};
    if (!sources_[*last_]) return core::fail(sources_[*last_].error());
    return last_;
  }

  const std::shared_ptr<const records::Source>& at(size_t i) const { return *sources_[i]; }

  // How many rows of these sources `counts` gives, a statement of (source id, count) rows.
  core::Result<size_t> rows_of(sqlite::Statement& counts) const {
    size_t total = 0;
    for (;;) {
      KIV_TRY_ASSIGN(bool more, counts.step());
      if (!more) return total;
      const std::optional<std::string_view> id = counts.text_cell(0);
      if (!id || !find(*id)) continue;
      KIV_TRY_ASSIGN(const uint64_t rows, counts.get<uint64_t>(1));
      total += static_cast<size_t>(rows);
    }
  }

 private:
  std::optional<size_t> find(std::string_view id) const {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return i;
    return std::nullopt;
  }

  std::vector<std::string> ids_;
  std::vector<core::Result<std::shared_ptr<const records::Source>>> sources_;
  std::optional<size_t> last_;  // the match of last_id_
  std::string last_id_;
  bool looked_up_ = false;
};

// Turns payloads into records: straight from the text when it is in the plain form the system
// writes and the secret screen finds every key and string clean, else the long way (parse, the
// gate's review against the row's source, read), which gives its record or its error.
template <class T>
class ProjectedDecoder {
 public:
  ProjectedDecoder(sqlite::Connection& connection, const SourceReviewGate& gate)
      : connection_(connection), gate_(gate) {}
  // The review check refers to this decoder, so a copy would check through the original.
  ProjectedDecoder(const ProjectedDecoder&) = delete;
  ProjectedDecoder& operator=(const ProjectedDecoder&) = delete;

  // Reads the row's record straight from its text; false leaves it to the long way. It asks nothing
  // of the connection.
  bool read_straight(std::string_view payload, ProjectedRow<T>& row) {
    if constexpr (std::is_same_v<T, core::Json>) {
      return false;
    } else {
      return core::codec::read_screened_text_into(payload, screen_, row.record);
    }
  }

  // Reads the row's record (its source set, never null) the long way, or gives its error.
  core::Status read_long_way(std::string_view payload, ProjectedRow<T>& row) {
    KIV_TRY_ASSIGN(row.record, read_long_way(payload, *row.source));
    return {};
  }

  // The screened read gives what the long way gives: the screen passes only what the classifier finds
  // clean, which every review gate lets through without asking the store.
  void check_screened(std::string_view payload, const ProjectedRow<T>& row) {
    constexpr std::string_view kPath = "the screened read of a projected payload";
    const std::string_view shown = payload.substr(0, 200);
    core::Result<T> slow = read_long_way(payload, *row.source);
    if (!slow)
      core::cross_check_failed(
          kPath, fmt::format("parse, review and read refuse {}: {}", shown, slow.error().display()));
    if (!(*slow == row.record))
      core::cross_check_failed(kPath,
                               fmt::format("parse, review and read give another record for {}", shown));
  }

 private:
  core::Result<T> read_long_way(std::string_view payload, const records::Source& source) {
    // The payload is read once: its strings move into the record.
    static const std::function<core::Result<T>(core::Json &&)> decode = [](core::Json&& value) {
      return core::codec::read<T>(std::move(value));
    };
    row_source_ = &source;
    return decode_projected_payload<T>(payload, review_, decode);
  }

  sqlite::Connection& connection_;
  const SourceReviewGate& gate_;
  // The rows of a read repeat their sources' texts: each is screened once for the whole read.
  core::secrets::PayloadScreen payload_screen_;
  RememberingScreen screen_{payload_screen_};
  // One check for every row, reviewing against the row's source: built once, it costs no allocation a row.
  const records::Source* row_source_ = nullptr;
  const ProjectionReviewCheck review_ = [this](const core::Json& payload) {
    return gate_(connection_, *row_source_, payload);
  };
};

// A decoded row's provenance as readers give it: composed from its source's row where it follows it.
template <class T>
void compose_row(ProjectedRow<T>& row) {
  if constexpr (std::is_same_v<T, core::Json>) {
    if (!row.record.is_object()) return;
    if (auto ref = row.record.find("source_ref"); ref != row.record.end())
      records::compose_provenance(*ref, *row.source);
  } else {
    records::compose_provenance(row.record.meta.source_ref, *row.source);
  }
}

// The records of the rows statements give, in their order, each sharing its source. A row read
// straight from its text is decoded while its statement is on it, so a listing never holds its
// payloads beside its records; a row that goes the long way keeps its text until every statement is
// done (finish), since its review gate may ask the connection. A cross-checked build keeps every
// row's text, to check the straight reads and to hold the rows against another read of them.
template <class T>
class ProjectedRowsReader {
 public:
  ProjectedRowsReader(sqlite::Connection& connection, const SourceReviewGate& gate, size_t expected_rows)
      : decoder_(connection, gate) {
    out_.reserve(expected_rows);
  }

  template <class Sources>
  core::Status read(sqlite::Statement& rows, Sources& sources) {
    return step_projected_rows(rows, sources, [&](const RawRow& raw) -> core::Status {
      ProjectedRow<T>& row = out_.emplace_back();
      row.source = sources.at(raw.source);
      row.project_revision = raw.project_revision;
      const bool straight = decoder_.read_straight(raw.payload, row);
      if (!straight || core::kCrossCheck)
        kept_.push_back(Kept{.row = out_.size() - 1,
                             .raw = {raw.source, payloads_.add(raw.payload), raw.project_revision},
                             .straight = straight});
      return {};
    });
  }

  bool empty() const { return out_.empty(); }
  // Every row read, its text kept: a cross-checked build's only.
  std::vector<RawRow> kept_rows() const {
    std::vector<RawRow> out;
    for (const Kept& kept : kept_) out.push_back(kept.raw);
    return out;
  }

  // The records, once every statement is done: the rows of the long way read in their order, so the
  // first one that fails gives the error.
  core::Result<std::vector<ProjectedRow<T>>> finish() && {
    for (const Kept& kept : kept_) {
      if (kept.straight) {
        if constexpr (core::kCrossCheck) decoder_.check_screened(kept.raw.payload, out_[kept.row]);
        continue;
      }
      KIV_TRY(decoder_.read_long_way(kept.raw.payload, out_[kept.row]));
    }
    for (ProjectedRow<T>& row : out_) compose_row(row);
    return std::move(out_);
  }

 private:
  struct Kept {
    size_t row = 0;  // in out_
    RawRow raw;      // its payload in payloads_
    bool straight = false;
  };
  ProjectedDecoder<T> decoder_;
  std::vector<ProjectedRow<T>> out_;
  ProjectedPayloads payloads_;
  std::vector<Kept> kept_;
};

// Every active row of a kind whose source is active, by external key and id.
template <class T>
core::Result<std::vector<ProjectedRow<T>>> query_all_projected(sqlite::Connection& connection,
                                                               const std::string& project_id,
                                                               core::EntityKind kind, bool scoped,
                                                               bool current, const SourceReviewGate& gate) {
  // The sources and the rows are read from one snapshot: the caller's transaction, or one of its own.
  std::optional<sqlite::Transaction> snapshot;
  if (connection.autocommit()) {
    KIV_TRY_ASSIGN(sqlite::Transaction begun,
                   sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
    snapshot.emplace(std::move(begun));
  }
  KIV_TRY_ASSIGN(ActiveSources sources, ActiveSources::read(connection, project_id));
  const AllRowsTexts& texts = all_rows_for(kind, scoped, current);
  size_t expected_rows = 0;
  {
    KIV_TRY_ASSIGN(sqlite::Statement counts, connection.query(texts.counts, project_id));
    KIV_TRY_ASSIGN(expected_rows, sources.rows_of(counts));
  }
  ProjectedRowsReader<T> reader(connection, gate, expected_rows);
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(texts.rows, project_id));
    KIV_TRY(reader.read(rows, sources));
  }
  if constexpr (core::kCrossCheck) {
    // The listing's rows are the ones the keyed lookups' joined read gives, in the same order.
    constexpr std::string_view kPath = "the projected listing";
    const std::vector<RawRow> raw = reader.kept_rows();
    JoinedSources joined_sources;
    ProjectedPayloads joined_payloads;
    core::Result<std::vector<RawRow>> joined = [&]() -> core::Result<std::vector<RawRow>> {
      KIV_TRY_ASSIGN(
          sqlite::Statement rows,
          connection.query(select_for(kind, scoped, current ? Match::Current : Match::Every), project_id));
      return read_projected_rows(rows, joined_sources, joined_payloads);
    }();
    if (!joined)
      core::cross_check_failed(kPath, fmt::format("the joined read fails: {}", joined.error().display()));
    if (joined->size() != raw.size())
      core::cross_check_failed(kPath, fmt::format("{} rows, the joined read {}", raw.size(), joined->size()));
    if (raw.size() > expected_rows)
      core::cross_check_failed(kPath, fmt::format("{} rows, counted {}", raw.size(), expected_rows));
    for (size_t i = 0; i < raw.size(); ++i) {
      const RawRow& twin = (*joined)[i];
      if (joined_sources.at(twin.source)->id != sources.at(raw[i].source)->id ||
          twin.payload != raw[i].payload || twin.project_revision != raw[i].project_revision)
        core::cross_check_failed(kPath, fmt::format("row {} differs from the joined read's", i));
    }
  }
  KIV_TRY_ASSIGN(std::vector<ProjectedRow<T>> out, std::move(reader).finish());
  if (snapshot) KIV_TRY(snapshot->commit());
  return out;
}

// The rows with one key (or, `by_id`, one key or id), each joined to its source.
template <class T>
core::Result<std::vector<ProjectedRow<T>>> query_projected(sqlite::Connection& connection,
                                                           const std::string& project_id,
                                                           core::EntityKind kind, const ProjectedQuery& query,
                                                           const SourceReviewGate& gate) {
  if (query.current_work && (kind != core::EntityKind::WorkItem || query.reference))
    return core::fail(core::Error::invalid_input("only the listing of work items keeps current work only"));
  if (!query.reference)
    return query_all_projected<T>(connection, project_id, kind, query.scoped, query.current_work, gate);
  JoinedSources sources;
  ProjectedRowsReader<T> reader(connection, gate, 1);
  const Match match = query.by_id ? Match::KeyOrId : Match::Key;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(select_for(kind, query.scoped, match), project_id, *query.reference));
    KIV_TRY(reader.read(rows, sources));
  }
  if (reader.empty()) {
    // A record named by its file's place in the project, as a user or agent names it.
    KIV_TRY_ASSIGN(std::optional<std::string> key,
                   project_path_key(connection, project_id, kind, *query.reference));
    if (key) {
      KIV_TRY_ASSIGN(sqlite::Statement rows,
                     connection.query(select_for(kind, query.scoped, Match::Key), project_id, *key));
      KIV_TRY(reader.read(rows, sources));
    }
  }
  return std::move(reader).finish();
}

template <class T>
core::Result<ProjectedRow<T>> find_projected(sqlite::Connection& connection, const std::string& project_id,
                                             core::EntityKind kind, const std::string& reference,
                                             const SourceReviewGate& gate) {
  KIV_TRY_ASSIGN(
      std::vector<ProjectedRow<T>> rows,
      query_projected<T>(connection, project_id, kind, ProjectedQuery{.reference = reference}, gate));
  if (rows.empty())
    return core::fail(core::Error::not_found(fmt::format("{} {}", entity_display_name(kind), reference)));
  return std::move(rows.front());
}

}  // namespace

core::Result<std::optional<std::string>> project_path_key(sqlite::Connection& connection,
                                                          const std::string& project_id,
                                                          core::EntityKind kind, std::string_view reference) {
  const bool section =
      kind == core::EntityKind::Goal || kind == core::EntityKind::Plan || kind == core::EntityKind::Rule;
  if (!section && kind != core::EntityKind::Decision) return std::optional<std::string>{};
  // Only a reference that can be a path costs the read of the root.
  if (reference.find("://") != std::string_view::npos ||
      (section && reference.find('#') == std::string_view::npos))
    return std::optional<std::string>{};
  KIV_TRY_ASSIGN(
      const std::optional<std::string> root,
      connection.query_optional_value<std::string>("SELECT root FROM projects WHERE id=?1", project_id));
  if (!root) return std::optional<std::string>{};
  return core::file_url::project_reference_key(*root, reference, section);
}

std::string visibility_clause(std::string_view table, std::string_view id) {
  return fmt::format("EXISTS(SELECT 1 FROM temp.kiv_read_visibility v WHERE v.kind='{}' AND v.id={})", table,
                     id);
}

std::string_view entity_table(core::EntityKind kind) {
  return kTables[static_cast<size_t>(kind)];
}

std::string_view entity_display_name(core::EntityKind kind) {
  return kDisplayNames[static_cast<size_t>(kind)];
}

core::Status refuse_sensitive_payload(sqlite::Connection&, const records::Source&,
                                      const core::Json& payload) {
  if (core::secrets::classify_value(payload))
    return core::fail(core::Error::context_incomplete(std::string(kUnreviewedProjectionMessage)));
  return {};
}

core::Result<std::vector<ProjectedRow<core::Goal>>> query_projected_goals(sqlite::Connection& connection,
                                                                          const std::string& project_id,
                                                                          const ProjectedQuery& query,
                                                                          const SourceReviewGate& gate) {
  return query_projected<core::Goal>(connection, project_id, core::EntityKind::Goal, query, gate);
}

core::Result<std::vector<ProjectedRow<core::Plan>>> query_projected_plans(sqlite::Connection& connection,
                                                                          const std::string& project_id,
                                                                          const ProjectedQuery& query,
                                                                          const SourceReviewGate& gate) {
  return query_projected<core::Plan>(connection, project_id, core::EntityKind::Plan, query, gate);
}

core::Result<std::vector<ProjectedRow<core::Rule>>> query_projected_rules(sqlite::Connection& connection,
                                                                          const std::string& project_id,
                                                                          const ProjectedQuery& query,
                                                                          const SourceReviewGate& gate) {
  return query_projected<core::Rule>(connection, project_id, core::EntityKind::Rule, query, gate);
}

core::Result<std::vector<ProjectedWorkItem>> query_projected_work_items(sqlite::Connection& connection,
                                                                        const std::string& project_id,
                                                                        const ProjectedQuery& query,
                                                                        const SourceReviewGate& gate) {
  return query_projected<core::WorkItem>(connection, project_id, core::EntityKind::WorkItem, query, gate);
}

core::Result<std::vector<ProjectedRow<core::Decision>>> query_projected_decisions(
    sqlite::Connection& connection, const std::string& project_id, const ProjectedQuery& query,
    const SourceReviewGate& gate) {
  return query_projected<core::Decision>(connection, project_id, core::EntityKind::Decision, query, gate);
}

core::Result<std::vector<ProjectedRow<core::Json>>> query_projected_objects(sqlite::Connection& connection,
                                                                            const std::string& project_id,
                                                                            core::EntityKind kind,
                                                                            const ProjectedQuery& query,
                                                                            const SourceReviewGate& gate) {
  return query_projected<core::Json>(connection, project_id, kind, query, gate);
}

core::Result<ProjectedRow<core::Goal>> find_projected_goal(sqlite::Connection& connection,
                                                           const std::string& project_id,
                                                           const std::string& reference,
                                                           const SourceReviewGate& gate) {
  return find_projected<core::Goal>(connection, project_id, core::EntityKind::Goal, reference, gate);
}

core::Result<ProjectedRow<core::Plan>> find_projected_plan(sqlite::Connection& connection,
                                                           const std::string& project_id,
                                                           const std::string& reference,
                                                           const SourceReviewGate& gate) {
  return find_projected<core::Plan>(connection, project_id, core::EntityKind::Plan, reference, gate);
}

core::Result<ProjectedWorkItem> find_projected_work_item(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& reference,
                                                         const SourceReviewGate& gate) {
  return find_projected<core::WorkItem>(connection, project_id, core::EntityKind::WorkItem, reference, gate);
}

core::Result<ProjectedRow<core::Decision>> find_projected_decision(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& reference,
                                                                   const SourceReviewGate& gate) {
  return find_projected<core::Decision>(connection, project_id, core::EntityKind::Decision, reference, gate);
}

}  // namespace kiv::store::projection
