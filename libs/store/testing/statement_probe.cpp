/*
 * Measures what statements cost, by counting virtual machine steps as they finish, and reads query
 * plans to find scans of the events table. The probe registers itself as the connection's trace
 * callback and gathers steps and texts until it is destroyed. The two plan functions work without
 * a probe.
 */
#include "store/testing/statement_probe.hpp"

#include <sqlite3.h>

#include <regex>

namespace kiv::store::testing {

StatementProbe::StatementProbe(sqlite::Connection& connection) : connection_(connection) {
  // A statement counts its steps until they are read: what the cached ones took unwatched is dropped.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection_.raw(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection_.raw(), stmt))
    sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  // SQLite keeps this pointer, so the probe must stay at its address until the destructor removes
  // the callback.
  sqlite3_trace_v2(connection_.raw(), SQLITE_TRACE_PROFILE, &StatementProbe::on_trace, this);
}

StatementProbe::~StatementProbe() {
  sqlite3_trace_v2(connection_.raw(), 0, nullptr, nullptr);
}

// Needs no pass over the cached statements, because on_trace zeroes each counter as it reads it.
void StatementProbe::reset() {
  steps_ = 0;
  statements_.clear();
}

int StatementProbe::on_trace(unsigned type, void* self, void* statement, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto& probe = *static_cast<StatementProbe*>(self);
  // For a profile event SQLite passes the finished statement as the third argument.
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  // Reset with each read, so a cached statement counts each run once.
  probe.steps_ += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  if (const char* text = sqlite3_sql(stmt)) probe.statements_.insert(text);
  return 0;
}

std::string query_plan(sqlite::Connection& connection, const std::string& sql) {
  auto plan = connection.prepare_uncached("EXPLAIN QUERY PLAN " + sql);
  if (!plan) return "cannot plan: " + plan.error().text;
  std::string lines;
  while (true) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the ones before it are numbers.
    auto row = plan->step();
    if (!row || !*row) break;
    lines += "  " + plan->column_text(3) + "\n";
  }
  return lines;
}

std::vector<std::string> event_scans(sqlite::Connection& connection, const std::string& sql) {
  // The names the statement reads the events table by: its own and each alias.
  std::set<std::string> names{"events"};
  static const std::regex kAlias(R"(\bevents\s+(?:AS\s+)?([A-Za-z_][A-Za-z0-9_]*))", std::regex::icase);
  // A word after the table name need not be an alias: "events WHERE" would otherwise add WHERE as
  // a name.
  static const std::set<std::string> kKeywords{
      "WHERE", "JOIN", "LEFT",  "INNER", "CROSS",  "ON",     "ORDER", "GROUP", "LIMIT",  "UNION",
      "AND",   "OR",   "USING", "SET",   "VALUES", "SELECT", "WITH",  "AS",    "NATURAL"};
  for (std::sregex_iterator it(sql.begin(), sql.end(), kAlias), end; it != end; ++it) {
    std::string alias = (*it)[1];
    std::string upper = alias;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!kKeywords.contains(upper)) names.insert(alias);
  }
  std::vector<std::string> scans;
  auto plan = connection.prepare_uncached("EXPLAIN QUERY PLAN " + sql);
  if (!plan) return {"cannot plan: " + plan.error().text};
  while (true) {
    auto row = plan->step();
    // An error becomes an entry, so that a failed plan cannot pass for one without scans.
    if (!row) return {"cannot plan: " + row.error().text};
    if (!*row) break;
    std::string detail = plan->column_text(3);
    // Matches "SCAN e" with or without an index named after it; a SEARCH line, which seeks, does
    // not match.
    static const std::regex kScan(R"(^SCAN ([A-Za-z_][A-Za-z0-9_]*)\b)");
    std::smatch m;
    if (std::regex_search(detail, m, kScan) && names.contains(m[1])) scans.push_back(detail);
  }
  return scans;
}

}  // namespace kiv::store::testing
