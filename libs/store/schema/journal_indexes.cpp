/*
 * Gives the execution events of the log their own partial indexes and recognises those indexes by
 * name. Creation runs as one batch of SQL whose status goes back to the caller, while the name
 * test touches no database. The two share no constant, so a name added or changed in the SQL must
 * be changed in the list by hand.
 */
#include "store/schema/journal_indexes.hpp"

namespace kiv::store::schema {

// Each index's WHERE repeats the event-type test of the queries word for word,
// so SQLite can prove that a query's rows are all in the index.
core::Status ensure_execution_journal_indexes(sqlite::Connection& connection) {
  // IF NOT EXISTS looks at the name alone, so a store that has the index keeps its old definition
  // when the text here changes. project_revision comes last so that rows equal in the leading
  // columns are already in revision order.
  return connection.exec(
      "CREATE INDEX IF NOT EXISTS execution_journal ON events(project_id,project_revision) WHERE event_type "
      "IN "
      "('execution.registered','execution.starting','execution.running','execution.finished');\n"
      "CREATE INDEX IF NOT EXISTS execution_journal_id ON "
      "events(project_id,json_extract(payload_json,'$.execution.id'),project_revision) WHERE event_type IN "
      "('execution.registered','execution.starting','execution.running','execution.finished');\n"
      "CREATE INDEX IF NOT EXISTS execution_journal_key ON "
      "events(project_id,json_extract(payload_json,'$.execution.intent.operation_key'),project_revision) "
      "WHERE event_type IN "
      "('execution.registered','execution.starting','execution.running','execution.finished');\n"
      "CREATE INDEX IF NOT EXISTS execution_report_key ON "
      "events(project_id,json_extract(payload_json,'$.report.request_key'),project_revision) "
      "WHERE event_type='execution.external_reported';\n"
      "CREATE INDEX IF NOT EXISTS execution_report_execution ON "
      "events(project_id,json_extract(payload_json,'$.execution_id'),project_revision) "
      "WHERE event_type='execution.external_reported';\n");
}

bool is_execution_journal_index(std::string_view name) {
  for (std::string_view known : {"execution_journal", "execution_journal_id", "execution_journal_key",
                                 "execution_report_key", "execution_report_execution"})
    if (name == known) return true;
  return false;
}

}  // namespace kiv::store::schema
