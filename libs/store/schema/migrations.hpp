// The migration list of the project store: eight constant scripts that take
// an empty database to the current schema, one version at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kiv::store::schema {

// "KIV1" in the database header marks a project store.
inline constexpr int64_t kApplicationId = 0x4B495631;
// The schema version this program creates, verifies and upgrades to.
inline constexpr int64_t kSchemaVersion = 8;

struct Migration {
  int64_t version;
  std::string_view name;
  // The statements of the migration, run as one batch.
  std::string_view script;
  // Records the migration in schema_migrations; ?1 is the time of applying in ms.
  std::string_view catalog_statement;
};

// The migrations in ascending order; entry i has version i + 1.
std::span<const Migration> migrations();

// The versions of the stores an earlier release left that this program
// upgrades: every version a migration of the list still follows, ascending.
std::vector<int64_t> upgradable_versions();

// Whether `version` is one of upgradable_versions().
bool upgrades_from(int64_t version);

}  // namespace kiv::store::schema
