// Cost of opening a store and of one event append, next to the same work done
// with raw SQLite calls. Opening (with the lease and the schema verification)
// runs on every command, so its ratio to a raw open is the figure to watch.
// Appends run with synchronous=FULL, as every store connection does: each
// commit is flushed to disk, so their cost is mostly the device's flush.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/verification.hpp"

namespace {

using namespace kiv;

const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// One migrated store with one project, shared by all benchmarks of the process.
struct BenchStore {
  platform::PrivateTempDir dir;
  std::filesystem::path db;
  BenchStore() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    db = dir.path() / "state.db";
    auto handle = store::opening::open_for_migration(db);
    if (!handle) std::abort();
    auto inserted = handle->connection.execute(
        "INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
        "VALUES(?1,'bench','bench','/bench','source_first',0)",
        kProject);
    if (!inserted) std::abort();
  }
};

BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

void query_revision(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT project_revision FROM projects WHERE id=?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, kProject.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_ROW) std::abort();
  benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
}

void raw_open(benchmark::State& state, int flags) {
  const std::string path = bench_store().db.native();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 5000);
    query_revision(db);
    sqlite3_close_v2(db);
  }
}

template <class Open>
void kiv_open(benchmark::State& state, Open open) {
  const auto& path = bench_store().db;
  for (auto _ : state) {
    auto handle = open(path);
    if (!handle) std::abort();
    query_revision(handle->connection.raw());
  }
}

void BM_RawOpenRead(benchmark::State& state) {
  raw_open(state, SQLITE_OPEN_READONLY);
}
void BM_KivOpenForRead(benchmark::State& state) {
  kiv_open(state, store::opening::open_for_read);
}
void BM_RawOpenWrite(benchmark::State& state) {
  raw_open(state, SQLITE_OPEN_READWRITE);
}
void BM_KivOpenForWrite(benchmark::State& state) {
  kiv_open(state, store::opening::open_for_write);
}

// The check every write opening of both programs makes first (a current store needs no upgrade), read
// through a short SQLite connection of its own: alone (a command with no other client of the store), and
// with 1 beside a connection of the process that has read the store (the server's kept one).
void BM_KivUpgradeCheckOfCurrentStore(benchmark::State& state) {
  const auto& path = bench_store().db;
  std::optional<store::opening::StoreHandle> beside;
  if (state.range(0) == 1) {
    auto opened = store::opening::open_for_read(path);
    if (!opened) std::abort();
    query_revision(opened->connection.raw());
    beside = std::move(*opened);
  }
  for (auto _ : state) {
    if (!store::opening::upgrade_older_store(path)) std::abort();
  }
}

void BM_KivReadSnapshot(benchmark::State& state) {
  kiv_open(state, [](const auto& p) {
    return store::opening::open_read_snapshot(p, store::opening::memory_copy_limit());
  });
}

// The once-per-process cost of building the shipped schema that verification compares with.
void BM_BuildShippedSchema(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store::schema::build_shipped_schema());
}

// Names the flush setting the appends ran with, as the connection reports it.
void label_synchronous(benchmark::State& state, sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &st, nullptr);
  if (sqlite3_step(st) != SQLITE_ROW) std::abort();
  static constexpr const char* kNames[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  const int level = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  state.SetLabel(std::string("synchronous=") + (level >= 0 && level < 4 ? kNames[level] : "?"));
}

void BM_RawAppend(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(bench_store().db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys=1", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt *read = nullptr, *update = nullptr, *insert = nullptr;
  sqlite3_prepare_v2(db, "SELECT project_revision FROM projects WHERE id=?1", -1, &read, nullptr);
  sqlite3_prepare_v2(db, "UPDATE projects SET project_revision=?1 WHERE id=?2 AND project_revision=?3", -1,
                     &update, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO events(id,project_id,work_item_id,session_id,branch_id,event_type,importance,"
      "summary,payload_json,project_revision,created_at) VALUES(?1,?2,NULL,NULL,NULL,?3,?4,?5,?6,?7,?8)",
      -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(read, 1, kProject.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(read);
    const int64_t revision = sqlite3_column_int64(read, 0);
    sqlite3_reset(read);
    sqlite3_bind_int64(update, 1, revision + 1);
    sqlite3_bind_text(update, 2, kProject.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(update, 3, revision);
    sqlite3_step(update);
    sqlite3_reset(update);
    const std::string id = core::ulid::generate_now();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, kProject.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "bench.appended", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "normal", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "Appended by the benchmark", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "{\"n\":1}", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 7, revision + 1);
    sqlite3_bind_int64(insert, 8, 1700000000000);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  label_synchronous(state, db);
  sqlite3_finalize(read);
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}

void BM_KivAppend(benchmark::State& state) {
  auto handle = store::opening::open_for_write(bench_store().db);
  if (!handle) std::abort();
  for (auto _ : state) {
    auto revision = handle->connection.query_value<uint64_t>(
        "SELECT project_revision FROM projects WHERE id=?1", kProject);
    auto event = store::events::new_event("bench.appended", "Appended by the benchmark");
    event.payload = {{"count", 1}};
    auto written = store::events::run_write_transaction(
        *handle, kProject, *revision, std::move(event),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; });
    if (!written) {
      std::fprintf(stderr, "append failed: %s\n", written.error().display().c_str());
      std::abort();
    }
  }
  label_synchronous(state, handle->connection.raw());
}

// An in-memory store holding 100 events of one project, for the row-read cases.
struct EventRows {
  store::opening::StoreHandle handle;
  std::string select;
  EventRows() {
    auto blank = store::opening::open_blank_memory_store();
    if (!blank) std::abort();
    handle = std::move(*blank);
    auto& c = handle.connection;
    if (!c.execute("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                   "VALUES(?1,'bench','bench','/bench','source_first',100)",
                   kProject)) {
      std::abort();
    }
    for (int i = 1; i <= 100; ++i) {
      auto added = c.execute(
          "INSERT INTO "
          "events(id,project_id,event_type,importance,summary,payload_json,project_revision,created_at) "
          "VALUES(?1,?2,'bench.appended','normal','Appended by the "
          "benchmark','{\"n\":1,\"list\":[1,2,3]}',?3,"
          "1700000000000)",
          core::ulid::generate_now(), kProject, i);
      if (!added) std::abort();
    }
    select =
        "SELECT " + store::events::event_row().select_list() + " FROM events WHERE project_id=?1 ORDER BY id";
  }
};

EventRows& event_rows() {
  static EventRows rows;
  return rows;
}

// The same event row read column by column by hand, as the store read rows before row layouts.
core::Result<store::events::EventRecord> event_by_hand(const store::sqlite::Statement& row) {
  store::events::EventRecord record;
  KIV_TRY_ASSIGN(record.id, row.get_ulid(0));
  KIV_TRY_ASSIGN(record.project_id, row.get_ulid(1));
  KIV_TRY_ASSIGN(record.work_item_id, row.get_optional_ulid_text(2));
  KIV_TRY_ASSIGN(record.session_id, row.get_optional_ulid_text(3));
  KIV_TRY_ASSIGN(record.branch_id, row.get_optional_ulid_text(4));
  KIV_TRY_ASSIGN(record.event_type, row.get_text(5));
  KIV_TRY_ASSIGN(record.importance, row.get_text(6));
  KIV_TRY_ASSIGN(record.summary, row.get_text(7));
  KIV_TRY_ASSIGN(record.payload, row.get_json(8));
  KIV_TRY_ASSIGN(record.project_revision, row.get_uint64(9));
  KIV_TRY_ASSIGN(record.created_at, row.get_int64(10));
  return record;
}

// 100 event rows per iteration, read by hand.
void BM_EventRowsByHand(benchmark::State& state) {
  EventRows& rows = event_rows();
  for (auto _ : state) {
    auto st = rows.handle.connection.query(rows.select, kProject);
    if (!st) std::abort();
    std::vector<store::events::EventRecord> out;
    for (;;) {
      auto more = st->step();
      if (!more) std::abort();
      if (!*more) break;
      auto record = event_by_hand(*st);
      if (!record) std::abort();
      out.push_back(std::move(*record));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// The same 100 rows read through the event row layout.
void BM_EventRowsByLayout(benchmark::State& state) {
  EventRows& rows = event_rows();
  for (auto _ : state) {
    auto st = rows.handle.connection.query(rows.select, kProject);
    if (!st) std::abort();
    auto out = store::events::event_row().read_all(*st);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK(BM_RawOpenRead);
BENCHMARK(BM_KivOpenForRead);
BENCHMARK(BM_RawOpenWrite);
BENCHMARK(BM_KivOpenForWrite);
BENCHMARK(BM_KivUpgradeCheckOfCurrentStore)->Arg(0)->Arg(1);
BENCHMARK(BM_KivReadSnapshot);
BENCHMARK(BM_BuildShippedSchema);
BENCHMARK(BM_RawAppend);
BENCHMARK(BM_KivAppend);
BENCHMARK(BM_EventRowsByHand);
BENCHMARK(BM_EventRowsByLayout);

}  // namespace

BENCHMARK_MAIN();
