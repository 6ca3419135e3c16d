// The store's own lookups on a grown event log, in-process, so that their
// share of a command stands apart from the process start and the store
// opening: a session's checkpoint attempts and receipt (of a session with 10
// and one with 1,000 checkpoints), the lookups of the MCP session view, the
// runtime audit that every status runs, and a history page of 100 events; and,
// as the baseline of `kiv-mcp`'s reads, the rows a session view and a status
// answer from read straight from SQLite with prepared statements.
//
// It reads the store that bench/kiv_log_growth.sh makes: KIV_LOG_STORE names
// its state.db and KIV_LOG_SESSIONS the two sessions ("small,large").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/catalog/event_page.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/claims/claims.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/opening/store_open.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/sessions/session_lookups.hpp"

namespace {

using namespace kiv;

template <class Result>
void check(const Result& result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().text);
    std::abort();
  }
}

struct LogStore {
  store::opening::StoreHandle handle;
  std::string project_id;
  std::vector<std::string> sessions;  // small, large
};

LogStore& log_store() {
  static LogStore* opened = [] {
    auto* s = new LogStore;
    const char* db = std::getenv("KIV_LOG_STORE");
    const char* sessions = std::getenv("KIV_LOG_SESSIONS");
    if (!db || !sessions) {
      fmt::print(stderr, "set KIV_LOG_STORE and KIV_LOG_SESSIONS (bench/kiv_log_growth.sh does)\n");
      std::exit(2);
    }
    auto handle = store::opening::open_for_read(db);
    check(handle, "open");
    s->handle = std::move(*handle);
    auto project = s->handle.connection.query_value<std::string>("SELECT id FROM projects");
    check(project, "project");
    s->project_id = *project;
    const std::string list = sessions;
    const size_t comma = list.find(',');
    s->sessions = {list.substr(0, comma), list.substr(comma + 1)};
    return s;
  }();
  return *opened;
}

void run(benchmark::State& state, const std::function<void(LogStore&)>& once) {
  LogStore& s = log_store();
  for (auto _ : state) once(s);
}

// The rows a session view answers from: the session, its newest checkpoint and
// receipt, its attempt window with each attempt's closing, its open attempts
// and its claims.
void plain_session_rows(LogStore& s, const std::string& session) {
  static const char* const kRows[] = {
      "SELECT * FROM sessions WHERE project_id=?1 AND id=?2",
      "SELECT c.* FROM checkpoints c JOIN sessions s ON s.last_checkpoint_id=c.id WHERE s.project_id=?1 AND "
      "s.id=?2",
      "SELECT id,json_extract(payload_json,'$.session_delta.after_revision'),json(json_extract(payload_json,"
      "'$.actor')) FROM events WHERE project_id=?1 AND event_type='checkpoint.created' AND "
      "json_extract(payload_json,'$.checkpoint_id')=+(SELECT last_checkpoint_id FROM sessions WHERE id=?2)",
      "SELECT e.id,e.project_revision,(SELECT json_extract(c.payload_json,'$.checkpoint_id') FROM events c "
      "WHERE c.project_id=e.project_id AND c.event_type='checkpoint.created' AND "
      "json_extract(c.payload_json,'$.attempt_id')=+e.id) FROM events e WHERE +e.project_id=?1 AND "
      "e.session_id=?2 AND e.event_type='checkpoint.started' ORDER BY e.project_revision DESC LIMIT 21",
      "SELECT count(*) FROM open_checkpoint_attempts WHERE project_id=?1 AND session_id=?2",
      "SELECT * FROM claims WHERE project_id=?1 AND session_id=?2"};
  for (const char* sql : kRows) {
    auto rows = s.handle.connection.query(sql, s.project_id, session);
    check(rows, "plain read");
    while (*rows->step()) benchmark::DoNotOptimize(rows->column_text(0));
  }
}

// The rows a status answers from: the active items and edges, the live claims and the active sessions.
void plain_status_rows(LogStore& s) {
  static const char* const kRows[] = {
      "SELECT payload_json FROM work_items WHERE project_id=?1 AND active=1",
      "SELECT from_key,relation,to_key FROM edges WHERE project_id=?1 AND active=1",
      "SELECT id,agent_id,session_id,expires_at FROM claims WHERE project_id=?1 AND released_at IS NULL",
      "SELECT id,work_item_id,last_checkpoint_id FROM sessions WHERE project_id=?1 AND status='active'"};
  for (const char* sql : kRows) {
    auto rows = s.handle.connection.query(sql, s.project_id);
    check(rows, "plain read");
    while (*rows->step()) benchmark::DoNotOptimize(rows->column_text(0));
  }
}

// The store lookups of the MCP session view, in its order.
void session_view_lookups(LogStore& s, const std::string& session) {
  auto& store = s.handle;
  check(store::resume::lineage_pending_waits(store, s.project_id, session), "waits");
  auto latest = store::checkpoint::latest_session_checkpoint(store, s.project_id, session);
  check(latest, "latest");
  check(store::resume::session_with_recovery_checkpoint(store, s.project_id, session), "inherited");
  check(store::sessions::load_session(store, s.project_id, session), "session");
  check(store::mcp::load_session_binding(store, s.project_id, session), "binding");
  if (*latest)
    check(store::checkpoint_save::load_checkpoint_receipt(store, s.project_id, (*latest)->id), "receipt");
  check(store::claims::list_session_claims(store, s.project_id, session), "claims");
  check(store::resume::session_resumed_successor(store, s.project_id, session), "successor");
  check(store::checkpoint_save::list_checkpoint_attempts(store, s.project_id, session, 20), "attempts");
}

void register_all() {
  const char* const kSizes[] = {"small", "large"};
  for (size_t i = 0; i < 2; ++i) {
    benchmark::RegisterBenchmark(
        fmt::format("BM_CheckpointAttempts/{}", kSizes[i]).c_str(),
        [i](benchmark::State& st) {
          run(st, [i](LogStore& s) {
            check(store::checkpoint_save::list_checkpoint_attempts(s.handle, s.project_id, s.sessions[i], 20),
                  "attempts");
          });
        })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        fmt::format("BM_SessionViewLookups/{}", kSizes[i]).c_str(),
        [i](benchmark::State& st) { run(st, [i](LogStore& s) { session_view_lookups(s, s.sessions[i]); }); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        fmt::format("BM_PlainSessionRows/{}", kSizes[i]).c_str(),
        [i](benchmark::State& st) { run(st, [i](LogStore& s) { plain_session_rows(s, s.sessions[i]); }); })
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_RuntimeAudit", [](benchmark::State& st) {
    run(st,
        [](LogStore& s) { check(store::runtime_state::audit_runtime(s.handle, s.project_id, 0), "audit"); });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PlainStatusRows", [](benchmark::State& st) {
    run(st, [](LogStore& s) { plain_status_rows(s); });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_HistoryPage100", [](benchmark::State& st) {
    run(st, [](LogStore& s) {
      check(store::catalog::list_events_entry(s.handle, s.project_id, {.limit = 100}), "page");
    });
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
