// What a connection's statements did while a probe watched: how many virtual
// machine steps they took and their texts. A lookup that seeks an index takes
// as many steps on a long log as on a short one; one that walks the log takes
// more with every unrelated event, so tests hold lookups to the log's length
// by the steps they count.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/sqlite/connection.hpp"

namespace kiv::store::testing {

class StatementProbe {
 public:
  // Traces `connection` until the probe is destroyed; one probe per connection at a time.
  explicit StatementProbe(sqlite::Connection& connection);
  ~StatementProbe();
  StatementProbe(const StatementProbe&) = delete;
  StatementProbe& operator=(const StatementProbe&) = delete;

  // Steps of every statement that finished since the probe began (or since the last reset).
  int64_t steps() const { return steps_; }
  // The texts of those statements.
  const std::set<std::string>& statements() const { return statements_; }
  void reset();

 private:
  static int on_trace(unsigned type, void* self, void* statement, void* detail);

  sqlite::Connection& connection_;
  int64_t steps_ = 0;
  std::set<std::string> statements_;
};

// The query plan of `sql`, one line per step, for a failure's message.
std::string query_plan(sqlite::Connection& connection, const std::string& sql);

// The lines of the query plan of `sql` that scan the whole `events` table or
// one of its indexes from end to end, under any alias the text gives it.
std::vector<std::string> event_scans(sqlite::Connection& connection, const std::string& sql);

}  // namespace kiv::store::testing
