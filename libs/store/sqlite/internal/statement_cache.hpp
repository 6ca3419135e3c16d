// Per-connection cache of prepared statements, keyed by their SQL text.
// Internal to the SQLite layer: Connection lends statements from it and
// Statement hands them back.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace kiv::store::sqlite::internal {

struct StatementCache {
  // False once the connection closed; statements handed back then are finalized.
  bool open = true;
  // Idle statements per SQL text. More than one exists only while the same
  // text is in use by nested readers at once.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  sqlite3_stmt* take(const std::string& sql);
  void give_back(const std::string& sql, sqlite3_stmt* stmt) noexcept;
  void finalize_all() noexcept;
};

}  // namespace kiv::store::sqlite::internal
