#include "source/indexer/source_indexer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/indexer/file_versions.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/snapshot.hpp"
#include "source/project/project_lookup.hpp"
#include "store/content_review/source_review.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/source_projection.hpp"
#include "store/sources/project_registration.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"
#include "store/sqlite/transaction.hpp"
#include "store/sqlite/write_batch.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::source::indexer {
namespace {

using core::Error;
using core::records::ProjectionSourceEntry;
using core::records::ProjectionSummary;
using store::opening::StoreHandle;
using store::records::Source;
namespace fs = std::filesystem;

// (domain, locator) keys of a run's locations, viewing texts that outlive
// the map. Locators of one folder share long prefixes, so hashing them beats
// ordered comparisons by the thousand.
using IndexedLocationKey = std::pair<std::string_view, std::string_view>;
struct IndexedLocationHash {
  size_t operator()(const IndexedLocationKey& key) const noexcept {
    const size_t first = std::hash<std::string_view>{}(key.first);
    return first ^
           (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};
template <class T>
using IndexedLocationMap = std::unordered_map<IndexedLocationKey, T, IndexedLocationHash>;

// A snapshot this big takes far longer to parse than the run's batch takes to
// commit, so the batch gives back the write lock before it is parsed.
constexpr size_t kLongParseBytes = size_t{64} * 1024;

// One manifest source after the resolution pass.
struct Mapping {
  const manifest::SourceSpec* spec = nullptr;
  const adapters::SourceAdapter* adapter = nullptr;
  std::string key;
  // The configuration every location of the source is stored with, and its
  // compact text when that reads back as the same value.
  core::Json config;
  std::optional<std::string> config_text;
  std::vector<std::pair<locator::SourceLocator, std::string>> locations;
  std::optional<Error> failure;
};

// One read transaction around consecutive no-change checks, so that each
// check is not a transaction of its own with a lock taken and released. The
// run holds the source lock, and only a holder of that lock changes source
// rows, their reviews and projections, so a check inside the transaction sees
// what it would see alone. It ends before every write, which must start from
// the store as it is now.
class ReadScope {
 public:
  explicit ReadScope(store::sqlite::Connection& connection) : connection_(connection) {}

  // Inside a transaction the caller already runs (a write batch's), reads need no scope of their own.
  core::Status begin() {
    if (active_) return {};
    if (connection_.autocommit()) {
      KIV_TRY_ASSIGN(
          store::sqlite::Transaction transaction,
          store::sqlite::Transaction::begin(connection_, store::sqlite::TransactionMode::Deferred));
      transaction_.emplace(std::move(transaction));
    }
    active_ = true;
    return {};
  }
  // Nothing was written in it, so a failed COMMIT loses nothing: the guard then rolls it back.
  void end() noexcept {
    active_ = false;
    versions_.reset();
    by_id_.clear();
    if (!transaction_) return;
    (void)transaction_->commit();
    transaction_.reset();
  }

  // The stored version of an active row, as this scope sees the store. The
  // first scope of a run reads every row at once: all its reads see one state
  // of the store, and nothing is written before the scope ends, so the one
  // read answers for each of them. Later scopes (one after each write) read
  // row by row, so a run with many changes does not read every row again.
  // Null when no active row has the id; valid until the next call or the
  // scope's end. The one read lists the rows in the order of the run's own
  // listing, so `position`, the row's place there, usually finds it at once.
  core::Result<const store::sources::StoredSourceVersion*> stored_version(StoreHandle& store,
                                                                          const std::string& project_id,
                                                                          const std::string& source_id,
                                                                          std::optional<size_t> position) {
    if (active_ && !versions_ && !versions_read_) {
      versions_read_ = true;
      KIV_TRY_ASSIGN(versions_, store::sources::read_stored_source_versions(store, project_id));
    }
    if (!versions_) {
      KIV_TRY_ASSIGN(single_, store::sources::read_stored_source_version(store, project_id, source_id));
      return single_ ? &*single_ : nullptr;
    }
    if (position && *position < versions_->size() && (*versions_)[*position].first == source_id)
      return &(*versions_)[*position].second;
    if (by_id_.empty()) {
      by_id_.reserve(versions_->size());
      for (size_t i = 0; i < versions_->size(); ++i) by_id_.emplace((*versions_)[i].first, i);
    }
    auto it = by_id_.find(source_id);
    return it == by_id_.end() ? nullptr : &(*versions_)[it->second].second;
  }

 private:
  store::sqlite::Connection& connection_;
  std::optional<store::sqlite::Transaction> transaction_;
  bool active_ = false;
  std::optional<std::vector<std::pair<std::string, store::sources::StoredSourceVersion>>> versions_;
  std::unordered_map<std::string_view, size_t> by_id_;  // into versions_, made when first needed
  std::optional<store::sources::StoredSourceVersion> single_;
  bool versions_read_ = false;
};

struct Run {
  StoreHandle& store;
  const fs::path& root;
  const manifest::Manifest& manifest;
  IndexMode mode;
  const PreviewSourceInventory* preview;
  // The YAML reads of the command that refreshes, when it keeps them.
  yaml::DocumentReads* documents = nullptr;
  // Git sources of the run share resolved revisions and one blob reader.
  locator::SnapshotReader reader;
  std::string project_id;
  // Active rows before the run (the listing, which outlives the run), by
  // (domain, locator), to register only what is new.
  const std::vector<Source>& before;
  IndexedLocationMap<const Source*> known;
  // The listing is ordered by (domain, locator), and so are the locations of
  // a folder: the row after the last one found is tried before the map.
  size_t next_listed = 0;
  // The listed row of the location being processed, when there is one.
  const Source* listed_here = nullptr;
  ProjectionSummary summary;
  // Rows that got an outcome: of the listing by position, any other by id.
  std::vector<bool> listed_outcomes = std::vector<bool>(before.size());
  std::unordered_set<std::string> outcomes;
  // Latest projection warnings of every source, read once when first needed.
  // By place: the listed rows' in the listing's order, then the first asker's.
  std::optional<store::sources::LatestWarnings> warnings;
  std::string first_warnings_reader;
  // Sources with a stored content review, read once when first needed.
  std::optional<std::set<std::string>> reviewed;
  // Rows whose freshness this run has set, so their listed state is out of date.
  std::set<std::string> marked;
  ReadScope reads{store.connection};
  // The run's write batch, when it has one, and the failure that lost it.
  store::sqlite::WriteBatch* batch = nullptr;
  std::optional<Error> batch_lost;
  // The file versions the last run read, and what this one learns.
  FileVersions versions;
};

// The place of a row of the run's listing.
size_t listed_place(const Run& run, const Source& listed) {
  return static_cast<size_t>(&listed - run.before.data());
}

// The warnings of the row's latest projection. Only rows this run did not
// project ask, so the one read made before any projection of the run stays
// true. That read covers the rows the run began with (and the first row to
// ask); a row registered since is looked up on its own.
core::Result<std::vector<std::string>> latest_warnings(Run& run, const Source& row) {
  if (!run.warnings) {
    run.first_warnings_reader = row.id;
    std::vector<std::string_view> ids;
    ids.reserve(run.before.size() + 1);
    for (const Source& listed : run.before) ids.push_back(listed.id);
    ids.push_back(run.first_warnings_reader);
    KIV_TRY_ASSIGN(run.warnings, store::sources::latest_warnings_of_sources(run.store, run.project_id, ids));
  }
  std::optional<size_t> place;
  if (run.listed_here && run.listed_here->id == row.id)
    place = listed_place(run, *run.listed_here);
  else if (row.id == run.first_warnings_reader)
    place = run.before.size();
  if (!place) return store::sources::latest_source_warnings(run.store, row);
  const auto& found = (*run.warnings)[*place];
  return found ? *found : std::vector<std::string>{};
}

ProjectionSourceEntry entry(const Source& row, std::string action, std::vector<std::string> warnings = {}) {
  return {.source_id = row.id,
          .locator = row.locator,
          .action = std::move(action),
          .source_revision = row.revision,
          .freshness = row.freshness,
          .warnings = std::move(warnings)};
}

// Lowers the row's freshness unless it already is that.
core::Result<Source> mark(Run& run, const Source& row, core::SourceFreshness freshness) {
  if (row.freshness == freshness) return row;
  run.reads.end();
  run.marked.insert(row.id);
  return store::sources::set_source_freshness(run.store, row, freshness);
}

// The listed row of (domain, locator), if any.
const Source* find_listed(Run& run, std::string_view domain, std::string_view locator) {
  const Source* found = nullptr;
  if (run.next_listed < run.before.size() && run.before[run.next_listed].locator == locator &&
      run.before[run.next_listed].domain == domain) {
    found = &run.before[run.next_listed];
  } else {
    auto known = run.known.find({domain, locator});
    if (known == run.known.end()) return nullptr;
    found = known->second;
  }
  run.next_listed = listed_place(run, *found) + 1;
  return found;
}

// Records that the row got an outcome.
void add_outcome(Run& run, const std::string& source_id) {
  if (run.listed_here && run.listed_here->id == source_id)
    run.listed_outcomes[listed_place(run, *run.listed_here)] = true;
  else
    run.outcomes.insert(source_id);
}

bool got_outcome(const Run& run, const Source& listed) {
  return run.listed_outcomes[listed_place(run, listed)] || run.outcomes.contains(listed.id);
}

// The row a location step works on: the run's listed row as long as the step
// only reads it, its own copy from the first change on. Most locations of a
// refresh change nothing, and then nothing of the row is copied.
class RowInHand {
 public:
  static RowInHand listed(const Source& row) {
    RowInHand out;
    out.listed_ = &row;
    return out;
  }
  static RowInHand own(Source row) {
    RowInHand out;
    out.own_ = std::move(row);
    return out;
  }
  const Source& operator*() const { return listed_ ? *listed_ : own_; }
  const Source* operator->() const { return &**this; }
  RowInHand& operator=(Source row) {
    own_ = std::move(row);
    listed_ = nullptr;
    return *this;
  }

 private:
  RowInHand() = default;
  Source own_;
  const Source* listed_ = nullptr;
};

// mark() for the row in hand, which then holds the marked row.
core::Status mark_in_hand(Run& run, RowInHand& row, core::SourceFreshness freshness) {
  if (row->freshness == freshness) return {};
  KIV_TRY_ASSIGN(Source marked, mark(run, *row, freshness));
  row = std::move(marked);
  return {};
}

// Whether the snapshot's content review is the one stored for the row. On a
// location's first attempt the run's one read of which sources have a stored
// review answers for the many that have none: only the row's own projection
// writes its review, and that comes after this check.
core::Result<bool> same_review(Run& run, const Source& row, const locator::SourceSnapshot& snapshot,
                               bool first_attempt) {
  if (first_attempt) {
    if (!run.reviewed) {
      KIV_TRY_ASSIGN(run.reviewed,
                     store::content_review::sources_with_stored_review(run.store, run.project_id));
    }
    if (!run.reviewed->contains(row.id)) return !snapshot.review.has_value();
  }
  KIV_TRY_ASSIGN(const bool same,
                 store::content_review::check_source_review(run.store, row, snapshot.review));
  if (same || !snapshot.review) return same;
  // A release before the portable form stored the review as it archived it
  // (the canonical root, the file's URL): the same review in that form is no
  // change, so the source is not projected again and its recorded state,
  // which that release's backups sealed, stays as it wrote it.
  auto stored = store::content_review::load_source_review(run.store.connection, row);
  if (!stored || !*stored) return false;
  auto portable =
      locator::earlier_review_in_portable_form(**stored, snapshot.bytes, snapshot.review->assessment.locator);
  return portable && *portable == snapshot.review;
}

// The registered row of the location, registering only when nothing equal is
// there. A first attempt takes the row as the run's listing read it unless
// this run has marked it (the observation reads it again before it counts as
// unchanged); a repeated attempt reads it afresh.
core::Result<RowInHand> registered_row(Run& run, const Mapping& m, const std::string& locator_text,
                                       bool first_attempt) {
  const auto same_registration = [&](const Source& row) {
    return row.role == m.spec->role && row.format == m.adapter->format() && row.adapter == m.adapter->id();
  };
  run.listed_here = find_listed(run, m.spec->domain, locator_text);
  if (run.listed_here) {
    const Source& listed = *run.listed_here;
    if (first_attempt && !run.marked.contains(listed.id)) {
      if (same_registration(listed)) return RowInHand::listed(listed);
    } else {
      auto row = store::sources::find_active_source(run.store, run.project_id, listed.id);
      if (row && same_registration(*row)) return RowInHand::own(std::move(*row));
      if (!row && row.error().kind != core::ErrorKind::NotFound) return core::fail(std::move(row.error()));
    }
  }
  run.reads.end();
  KIV_TRY_ASSIGN(Source registered,
                 store::sources::register_source(run.store, run.project_id,
                                                 {.domain = m.spec->domain,
                                                  .role = m.spec->role,
                                                  .locator = locator_text,
                                                  .format = std::string(m.adapter->format()),
                                                  .adapter = std::string(m.adapter->id())}));
  return RowInHand::own(std::move(registered));
}

core::Result<projection::ProjectionContext> projection_context(Run& run, const Source& row) {
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(run.store, row));
  projection::ProjectionContext context{.source = {.id = row.id,
                                                   .project_id = row.project_id,
                                                   .locator = row.locator,
                                                   .revision = row.revision},
                                        .reads = run.documents};
  for (auto& [key, id] : keys)
    context.object_ids.emplace(projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second},
                               id);
  return context;
}

// The row as stored now must be the one the run holds before the location
// counts as unchanged. The row's configuration equals the mapping's, so stored
// text that is the mapping's own compact text settles it without parsing;
// anything else is read and compared in full.
core::Status check_row_unchanged(Run& run, const Mapping& m, const Source& row) {
  std::optional<size_t> position;
  if (run.listed_here) position = listed_place(run, *run.listed_here);
  KIV_TRY_ASSIGN(const store::sources::StoredSourceVersion* stored,
                 run.reads.stored_version(run.store, run.project_id, row.id, position));
  if (stored && stored->revision == row.revision && stored->fingerprint == row.fingerprint &&
      stored->config_json == m.config_text)
    return {};
  KIV_TRY_ASSIGN(Source again, store::sources::find_active_source(run.store, run.project_id, row.id));
  if (again.revision != row.revision || again.fingerprint != row.fingerprint ||
      !core::json::json_equal(again.config, row.config))
    return core::fail(Error::source_conflict("source changed during observation"));
  return {};
}

// Before a long parse the batch commits what it holds, so other writers do
// not wait through the parse; the projection takes the lock again only to
// write. A batch that cannot commit has lost its writes and ends the run.
core::Status release_write_lock_before_parse(Run& run, const locator::SourceSnapshot& snapshot) {
  if (!run.batch || snapshot.bytes.size() < kLongParseBytes) return {};
  auto flushed = run.batch->flush();
  if (!flushed) {
    run.batch_lost = flushed.error();
    return core::fail(std::move(flushed.error()));
  }
  return {};
}

// The check the projection runs inside its write transaction: a file
// rewritten since it was read must not be projected under the old bytes'
// fingerprint. Only the fingerprint is compared; the bytes that are projected
// were screened when they were read. A Git locator names a fixed commit.
store::projection::SnapshotCheck file_still_current(const locator::SourceLocator& location, size_t cap,
                                                    const std::string& fingerprint) {
  const auto* file = std::get_if<locator::FileLocator>(&location);
  if (file == nullptr) return {};
  return [path = file->path, cap, &fingerprint]() -> core::Status {
    KIV_TRY_ASSIGN(platform::UniqueFd fd, access::open_exact_file(path));
    KIV_TRY_ASSIGN(std::string bytes, access::read_capped(std::move(fd), cap));
    if (core::hash::sha256_fingerprint(bytes) != fingerprint)
      return core::fail(Error::source_conflict(std::string(kChangedWhileParsing)));
    return {};
  };
}

// A file an editor saves in place can be read between its truncation and the end of its write, and read
// again at once still look so. After a failed parse, a file modified lately (within the settling time of
// file_identity.hpp) is read a few more times a few milliseconds apart: it holds what was read only if no
// save was under way. The pause is spent only on a file that fails to parse just after it changed.
constexpr int kTornReadChecks = 10;
constexpr std::chrono::milliseconds kTornReadPause{5};

core::Status unchanged_after_failed_parse(const store::projection::SnapshotCheck& still_current,
                                          bool modified_lately) {
  KIV_TRY(still_current());
  for (int i = 0; modified_lately && i < kTornReadChecks; ++i) {
    std::this_thread::sleep_for(kTornReadPause);
    KIV_TRY(still_current());
  }
  return {};
}

// Whether the location's file is known, without reading it, to hold the
// bytes its fresh row was projected from: the last run read that version and
// the file still has the identity it had then. Only a row without a stored
// content review qualifies (a reviewed one is read, so its review is compared
// as it stands), and only on a first attempt, whose view of the stored
// reviews is the run's one read of them.
bool known_unchanged(Run& run, const Source& row, const locator::SourceLocator& location, uint64_t cap,
                     bool first_attempt) {
  const auto* file = std::get_if<locator::FileLocator>(&location);
  if (!file || !first_attempt || run.mode == IndexMode::Force ||
      row.freshness != core::SourceFreshness::Fresh)
    return false;
  const KnownFileVersion* known = run.versions.find(row.id);
  if (!known || known->fingerprint != row.fingerprint) return false;
  if (!run.reviewed) {
    auto reviewed = store::content_review::sources_with_stored_review(run.store, run.project_id);
    if (!reviewed) return false;
    run.reviewed = std::move(*reviewed);
  }
  if (run.reviewed->contains(row.id)) return false;
  return run.reader.file_unchanged(*file, cap, row.fingerprint, known->identity);
}

// One attempt at one location.
core::Result<ProjectionSourceEntry> index_location(Run& run, const Mapping& m,
                                                   const locator::SourceLocator& location,
                                                   const std::string& locator_text, bool first_attempt) {
  const locator::SourceSnapshot* proposed = nullptr;
  if (run.preview) {
    for (const PreviewSource& p : run.preview->at(m.key)) {
      auto text = locator::check_source_location(p.location);
      if (text && *text == locator_text) {
        proposed = &p.snapshot;
        break;
      }
    }
  }
  KIV_TRY_ASSIGN(RowInHand row, registered_row(run, m, locator_text, first_attempt));
  if (!core::json::json_equal(row->config, m.config)) {
    run.reads.end();
    KIV_TRY_ASSIGN(Source configured, store::sources::configure_source(run.store, *row, m.config));
    row = std::move(configured);
  }
  const size_t cap = m.adapter->read_cap();

  locator::SourceSnapshot snapshot;
  bool unchanged = false;
  // The file's version this location leaves known to the next run, once it is unchanged or indexed.
  std::optional<locator::FileIdentity> identity;
  bool modified_lately = false;  // a file read within the settling time of its last change
  const auto keep_version = [&](const Source& kept) {
    if (identity) run.versions.keep(kept.id, {.fingerprint = kept.fingerprint, .identity = *identity});
  };
  if (proposed) {
    if (proposed->bytes.size() > cap)
      return core::fail(Error::invalid_input("proposed source exceeds its adapter read cap"));
    KIV_TRY(locator::screen_snapshot(*proposed));
    KIV_TRY(mark_in_hand(run, row, core::SourceFreshness::Stale));
    snapshot = *proposed;
  } else if (known_unchanged(run, *row, location, cap, first_attempt)) {
    // The bytes the row was projected from, and no review on either side: unchanged, without a read.
    KIV_TRY(run.reads.begin());
    KIV_TRY(check_row_unchanged(run, m, *row));
    KIV_TRY_ASSIGN(std::vector<std::string> warnings, latest_warnings(run, *row));
    run.versions.keep(row->id, *run.versions.find(row->id));
    return entry(*row, "unchanged", std::move(warnings));
  } else {
    // A file's locator text is its file URL, which the load then need not work out again.
    const bool file = std::holds_alternative<locator::FileLocator>(location);
    locator::FileIdentity read_as;
    auto loaded =
        run.reader.load(location, cap, file ? std::optional<std::string_view>(locator_text) : std::nullopt,
                        file ? &read_as : nullptr);
    if (!loaded) {
      KIV_TRY(mark(run, *row, core::SourceFreshness::Unavailable));
      return core::fail(std::move(loaded.error()));
    }
    snapshot = std::move(*loaded);
    modified_lately = file && !locator::identity_settled(read_as, locator::wall_clock_ns());
    if (file && !snapshot.review && !modified_lately) identity = read_as;
    if (snapshot.fingerprint == row->fingerprint && row->freshness == core::SourceFreshness::Fresh) {
      KIV_TRY(run.reads.begin());
      KIV_TRY(check_row_unchanged(run, m, *row));
      unchanged = true;
    } else {
      KIV_TRY(mark_in_hand(run, row, core::SourceFreshness::Stale));
    }
  }

  if (run.mode != IndexMode::Force && !proposed && unchanged &&
      row->freshness == core::SourceFreshness::Fresh) {
    KIV_TRY_ASSIGN(bool reviewed_alike, same_review(run, *row, snapshot, first_attempt));
    if (reviewed_alike) {
      KIV_TRY_ASSIGN(std::vector<std::string> warnings, latest_warnings(run, *row));
      keep_version(*row);
      return entry(*row, "unchanged", std::move(warnings));
    }
  }
  if (run.mode == IndexMode::Scan) {
    KIV_TRY_ASSIGN(std::vector<std::string> warnings, latest_warnings(run, *row));
    return entry(*row, "pending", std::move(warnings));
  }

  // Parsing and projecting write, and read what they write against as it is now.
  run.reads.end();
  KIV_TRY(mark_in_hand(run, row, core::SourceFreshness::Stale));
  const Source& marked = *row;
  KIV_TRY(release_write_lock_before_parse(run, snapshot));
  KIV_TRY_ASSIGN(projection::ProjectionContext context, projection_context(run, marked));
  const store::projection::SnapshotCheck still_current =
      proposed ? store::projection::SnapshotCheck() : file_still_current(location, cap, snapshot.fingerprint);
  core::Result<core::Catalog> parsed = m.adapter->parse(snapshot, context, *m.spec);
  // A file saved in place while it was read reads as a torn document: one that no longer holds the bytes
  // read changed while it was read, which is read again, not refused as the file's own fault.
  if (!parsed && still_current) KIV_TRY(unchanged_after_failed_parse(still_current, modified_lately));
  KIV_TRY_ASSIGN(core::Catalog catalog, std::move(parsed));
  // Checked again under the projection's write lock, as late as it can be.
  adapters::StoreProjection project = [&](std::string_view fingerprint, const auto& review,
                                          const core::Catalog& c) -> core::Status {
    if (review) {
      KIV_TRY(store::projection::project_source_reviewed(run.store, marked, std::string(fingerprint), c,
                                                         *review, still_current));
    } else {
      KIV_TRY(
          store::projection::project_source(run.store, marked, std::string(fingerprint), c, still_current));
    }
    return {};
  };
  KIV_TRY(m.adapter->project(project, snapshot, catalog));
  KIV_TRY_ASSIGN(Source projected, store::sources::find_active_source(run.store, run.project_id, marked.id));
  if (projected.fingerprint == snapshot.fingerprint) keep_version(projected);
  return entry(projected, "indexed", std::move(catalog.warnings));
}

core::Status run_location(Run& run, const Mapping& m, const locator::SourceLocator& location,
                          const std::string& locator_text) {
  core::Result<ProjectionSourceEntry> outcome = core::fail(Error::storage("no attempt"));
  run.listed_here = nullptr;
  // A writer that overtook the run, or a file saved again while it was read,
  // is read once more; only one that keeps moving becomes an issue.
  int overtaken = 0;
  int moved = 0;
  while (true) {
    outcome = index_location(run, m, location, locator_text, overtaken + moved == 0);
    if (outcome) break;
    if (outcome.error().kind == core::ErrorKind::RevisionConflict && ++overtaken < kLocationAttempts)
      continue;
    if (changed_while_read(outcome.error()) && ++moved < kMovingSourceAttempts) continue;
    break;
  }
  if (run.batch_lost) return core::fail(std::move(*run.batch_lost));
  if (outcome) {
    ProjectionSourceEntry& e = *outcome;
    if (e.action == "indexed") ++run.summary.indexed;
    if (e.action == "unchanged") ++run.summary.unchanged;
    if (e.action == "pending") ++run.summary.pending;
    add_outcome(run, e.source_id);
    run.summary.sources.push_back(std::move(e));
    return {};
  }
  core::records::add_issue(run.summary, m.key, locator_text, outcome.error());
  KIV_TRY_ASSIGN(std::vector<Source> rows, store::sources::list_active_sources(run.store, run.project_id));
  for (const Source& row : rows) {
    if (row.domain == m.spec->domain && row.locator == locator_text) {
      run.summary.sources.push_back(entry(row, "failed"));
      add_outcome(run, row.id);
      break;
    }
  }
  return {};
}

std::optional<std::string> mapping_key_of(const Source& row) {
  if (!row.config.is_object()) return std::nullopt;
  auto it = row.config.find("mapping_key");
  if (it == row.config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool changed_while_read(const core::Error& error) {
  return error.kind == core::ErrorKind::SourceConflict && error.text == kChangedWhileParsing;
}

bool moved_while_read(std::string_view code, std::string_view message) {
  static const core::ErrorReport changed =
      core::render_report(Error::source_conflict(std::string(kChangedWhileParsing)));
  return code == changed.code && message == changed.message;
}

std::string moved_while_read_text(const std::vector<std::string>& locators) {
  return fmt::format("{} {} changed while it was read; nothing was changed, run the command again",
                     locators.size() == 1 ? "source" : "sources", fmt::join(locators, ", "));
}

core::Error incomplete_refresh_error(const ProjectionSummary& summary, std::string_view otherwise) {
  std::vector<std::string> moved;
  for (const core::records::ProjectionIssue& issue : summary.issues) {
    if (!moved_while_read(issue.code, issue.message) || !issue.locator)
      return Error::source_stale(std::string(otherwise));
    moved.push_back(*issue.locator);
  }
  if (moved.empty() || summary.pending != 0) return Error::source_stale(std::string(otherwise));
  return Error::source_stale(moved_while_read_text(moved));
}

core::Error incomplete_refresh_refusal(const ProjectionSummary& summary, std::string_view otherwise) {
  core::Error refused = incomplete_refresh_error(summary, otherwise);
  core::Json issues = core::Json::array();
  for (const core::records::ProjectionIssue& issue : summary.issues)
    issues.push_back(core::codec::to_json(issue));
  return core::Error::with_details(refused.kind, std::move(refused.text),
                                   core::SourceIssuesDetails{std::move(issues)});
}

core::Result<ProjectionSummary> index_sources(StoreHandle& store, const fs::path& given_root,
                                              const manifest::Manifest& manifest, IndexMode mode,
                                              const PreviewSourceInventory* preview,
                                              yaml::DocumentReads* reads) {
  KIV_TRY(manifest::validate_manifest(manifest));
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(given_root));
  const fs::path root(canonical);

  // Resolution first: a refusal here leaves the store untouched.
  std::vector<Mapping> mappings;
  // Claims view the mappings' texts, so the mappings stay in place while they are made.
  mappings.reserve(manifest.sources.size());
  std::set<std::string> manifest_keys;
  IndexedLocationMap<std::string_view> claims;
  for (const manifest::SourceSpec& spec : manifest.sources) {
    Mapping m{.spec = &spec,
              .key = source_mapping_key(spec),
              .config = mapping_config(
                  spec, manifest.project.context_profile == manifest::ContextProfile::Minimal)};
    std::string config_text = core::json::compact(m.config);
    auto read_back = core::json::parse(config_text);
    if (read_back && core::json::json_equal(*read_back, m.config)) m.config_text = std::move(config_text);
    manifest_keys.insert(m.key);
    KIV_TRY_ASSIGN(m.adapter, adapters::adapter_for_id(spec.adapter));
    std::vector<locator::SourceLocator> locations;
    if (preview) {
      auto listed = preview->find(m.key);
      if (listed == preview->end())
        return core::fail(Error::invalid_input("preview source inventory is incomplete"));
      for (const PreviewSource& p : listed->second) locations.push_back(p.location);
    } else {
      auto resolved = m.adapter->resolve_locations(root, manifest, spec);
      if (!resolved)
        m.failure = std::move(resolved.error());
      else
        locations = std::move(*resolved);
    }
    if (!m.failure) {
      auto mapped = decisions::directory_source_mapping(std::move(locations), root, manifest, spec);
      if (!mapped)
        m.failure = std::move(mapped.error());
      else
        m.locations = std::move(*mapped);
    }
    const Mapping& placed = mappings.emplace_back(std::move(m));
    if (!placed.failure) {
      claims.reserve(claims.size() + placed.locations.size());
      for (const auto& [location, text] : placed.locations) {
        auto [claim, fresh] = claims.emplace(IndexedLocationKey{spec.domain, text}, placed.key);
        if (!fresh)
          return core::fail(Error::source_conflict(fmt::format(
              "source {} belongs to overlapping mappings {} and {}", text, claim->second, placed.key)));
      }
    }
  }
  // The workstream ledger names goals and work of the others, so it goes last.
  std::stable_partition(mappings.begin(), mappings.end(),
                        [](const Mapping& m) { return m.spec->adapter != "yaml-workstream-ledger-v1"; });

  // The run's many small write transactions reach the disk together, a
  // flush at least every tenth of a second so other writers get their turn.
  std::optional<store::sqlite::WriteBatch> batch;
  if (store.connection.autocommit()) {
    KIV_TRY_ASSIGN(store::sqlite::WriteBatch begun, store::sqlite::WriteBatch::begin(store.connection));
    batch.emplace(std::move(begun));
  }
  auto flush_if_due = [&]() -> core::Status { return batch ? batch->flush_if_due() : core::Status{}; };

  const std::string& external_key = source::manifest::project_key(manifest.project);
  auto existing = project::find_project_by_root(store, root);
  if (!existing && existing.error().kind != core::ErrorKind::NotFound)
    return core::fail(std::move(existing.error()));
  store::sources::ProjectRecord project;
  if (existing && existing->external_key == external_key && existing->name == manifest.project.name) {
    project = std::move(*existing);
  } else {
    KIV_TRY_ASSIGN(project, store::sources::init_project(store, root, external_key, manifest.project.name));
  }
  KIV_TRY_ASSIGN(const std::vector<Source> before, store::sources::list_active_sources(store, project.id));
  Run run{.store = store,
          .root = root,
          .manifest = manifest,
          .mode = mode,
          .preview = preview,
          .reader = locator::SnapshotReader(root),
          .project_id = project.id,
          .before = before,
          .batch = batch ? &*batch : nullptr};
  run.documents = reads;
  // A sealed file read in place (a backup's database) is nobody's store: no cache is kept beside it.
  if (!preview && !store::opening::reads_immutable_file(store)) {
    auto database =
        store.connection.query_value<std::string>("SELECT file FROM pragma_database_list WHERE name='main'");
    if (database) run.versions = FileVersions::load(*database);
  }
  run.summary.project_id = project.id;
  run.summary.change_window.after_revision = project.project_revision;
  run.known.reserve(before.size());
  for (const Source& row : before) run.known.emplace(IndexedLocationKey{row.domain, row.locator}, &row);

  std::set<std::string> resolved_keys;
  for (const Mapping& m : mappings) {
    if (!m.failure) {
      resolved_keys.insert(m.key);
      if (!preview) {
        // A folder in Git is read in a few round trips with the child instead of one per document.
        std::vector<locator::SourceLocator> ahead;
        for (const auto& [location, text] : m.locations)
          if (std::holds_alternative<locator::GitLocator>(location)) ahead.push_back(location);
        if (!ahead.empty()) run.reader.prefetch(ahead, m.adapter->read_cap());
      }
      for (const auto& [location, text] : m.locations) {
        KIV_TRY(run_location(run, m, location, text));
        KIV_TRY(flush_if_due());
      }
      continue;
    }
    run.reads.end();
    core::records::add_issue(run.summary, m.key, std::nullopt, *m.failure);
    bool gone =
        m.failure->kind == core::ErrorKind::SourceUnavailable || m.failure->kind == core::ErrorKind::Io;
    for (const Source& row : before) {
      if (mapping_key_of(row) != m.key) continue;
      auto marked = mark(run, row, gone ? core::SourceFreshness::Unavailable : core::SourceFreshness::Stale);
      if (!marked) {
        core::records::add_issue(run.summary, m.key, row.locator, marked.error());
        continue;
      }
      run.summary.sources.push_back(entry(*marked, "unavailable"));
      run.listed_outcomes[listed_place(run, row)] = true;
    }
  }

  run.reads.end();
  for (const Source& row : before) {
    if (got_outcome(run, row)) continue;
    auto key = mapping_key_of(row);
    if (!key || (manifest_keys.contains(*key) && !resolved_keys.contains(*key))) continue;
    auto retired = store::sources::retire_source(store, row);
    if (!retired) {
      core::records::add_issue(run.summary, *key, row.locator, retired.error());
      continue;
    }
    Source after = row;
    after.revision += 1;
    after.freshness = core::SourceFreshness::Stale;
    run.summary.sources.push_back(entry(after, "retired"));
    ++run.summary.retired;
  }

  if (mode != IndexMode::Scan && run.summary.issues.empty()) {
    auto catalog = store::workstream::read_workstream_catalog(store, project.id);
    if (!catalog) core::records::add_issue(run.summary, "workstream_catalog", std::nullopt, catalog.error());
  }

  if (batch) {
    KIV_TRY(batch->flush());
  }
  run.versions.save();
  KIV_TRY_ASSIGN(store::sources::ProjectRecord end, store::sources::find_project_by_id(store, project.id));
  run.summary.project_revision = end.project_revision;
  run.summary.change_window.through_revision = end.project_revision;
  run.summary.ok = run.summary.issues.empty();
  run.summary.projection_complete = run.summary.ok && run.summary.pending == 0;
  return std::move(run.summary);
}

core::Result<ProjectionSummary> refresh_sources_checked(StoreHandle& store, const fs::path& root,
                                                        const manifest::Manifest& manifest, IndexMode mode,
                                                        const store::sources::SourceLockGuard& lock,
                                                        std::optional<std::string_view> expected_marker,
                                                        yaml::DocumentReads* reads) {
  KIV_TRY(store::sources::check_source_lock_guard(store, lock));
  std::error_code ec;
  const fs::path marker = root / kRelocationMarker;
  if (fs::exists(marker, ec)) {
    KIV_TRY_ASSIGN(std::string text, access::read_project_file(marker, kRelocationMarkerCap));
    if (!core::text::is_valid_utf8(text))
      return core::fail(Error::invalid_input("invalid relocation marker"));
    if (!expected_marker || *expected_marker != text)
      return core::fail(Error::source_conflict(
          "source relocation pending; inspect source relocate-status and explicitly recover it"));
  }
  if (fs::exists(root / manifest::kManifestRelativePath, ec)) {
    KIV_TRY_ASSIGN(manifest::Manifest fresh, manifest::load_manifest(root));
    core::Json on_disk = core::codec::to_json(fresh);
    core::Json given = core::codec::to_json(manifest);
    if (!core::json::json_equal(on_disk, given))
      return core::fail(Error::source_conflict("source mapping changed while waiting for refresh"));
  }
  return index_sources(store, root, manifest, mode, nullptr, reads);
}

core::Result<ProjectionSummary> refresh_project_sources(StoreHandle& store, const fs::path& root,
                                                        const manifest::Manifest& manifest, IndexMode mode,
                                                        yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  return refresh_sources_checked(store, root, manifest, mode, lock, std::nullopt, reads);
}

core::Result<ProjectionSummary> index_sources_locked(StoreHandle& store, const fs::path& root,
                                                     const manifest::Manifest& manifest) {
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  std::error_code ec;
  if (fs::exists(root / kRelocationMarker, ec))
    return core::fail(
        Error::source_conflict("source relocation pending; inspect its receipt before scanning"));
  return index_sources(store, root, manifest, IndexMode::Scan);
}

core::Result<ProjectionSummary> index_sources_cli(StoreHandle& store, const fs::path& root,
                                                  const manifest::Manifest& manifest,
                                                  const PreviewSourceInventory& inventory) {
  if (!store::opening::require_in_memory_store(store))
    return core::fail(Error::rule_violation("semantic preview requires an in-memory store"));
  return index_sources(store, root, manifest, IndexMode::Force, &inventory);
}

}  // namespace kiv::source::indexer
