// Test fixtures for the store schema: databases at any schema version, made
// by running the first migration scripts as an older program would have.
#pragma once

#include <cstdint>
#include <string>

#include "store/sqlite/connection.hpp"

namespace kiv::store::testing {

// A fresh in-memory connection with the store's connection pragmas applied.
sqlite::Connection memory_connection();

// Runs scripts 1..version with their catalog rows and sets application_id and
// user_version, as a store left at `version` by an earlier release.
void build_store_at_version(sqlite::Connection& connection, int64_t version);

// Runs one statement with bound values and expects success.
template <class... Args>
void exec_ok(sqlite::Connection& c, std::string_view sql, const Args&... args);

// A 26-character id made from a short tag, padded with '0'.
std::string id26(std::string_view tag);

// The project, source and work item ids the schema and migration tests seed.
inline const std::string P = id26("P");
inline const std::string S = id26("S");
inline const std::string W = id26("W");

}  // namespace kiv::store::testing

#include <gtest/gtest.h>

namespace kiv::store::testing {

template <class... Args>
void exec_ok(sqlite::Connection& c, std::string_view sql, const Args&... args) {
  auto r = c.execute(sql, args...);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text;
}

}  // namespace kiv::store::testing
