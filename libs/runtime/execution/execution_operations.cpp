#include "runtime/execution/execution_operations.hpp"

#include <utility>

#include "runtime/execution/execution_classification.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::runtime::execution {

using store::executions::Execution;

core::Result<std::vector<Execution>> list_executions(const OpenedRead& read,
                                                     const std::optional<std::string>& work) {
  std::optional<std::string> work_item_id;
  if (work) {
    KIV_TRY_ASSIGN(auto item, store::work::find_work_item_by_key(read.store, read.project.id, *work));
    work_item_id = item.record.meta.id;
  }
  return store::executions::list_registered_executions(read.store.connection, read.project.id, work_item_id);
}

core::Result<ShownExecution> show_execution(const OpenedRead& read, const std::string& id) {
  KIV_TRY_ASSIGN(Execution execution,
                 store::executions::load_execution(read.store.connection, read.project.id, id));
  KIV_TRY_ASSIGN(auto report, store::executions::latest_external_report(read.store.connection,
                                                                        read.project.id, execution.id));
  return ShownExecution{std::move(execution), std::move(report)};
}

core::Result<InspectedExecution> inspect_execution(const OpenedRead& read, const std::string& id) {
  KIV_TRY_ASSIGN(const Execution execution,
                 store::executions::load_execution(read.store.connection, read.project.id, id));
  KIV_TRY_ASSIGN(ExecutionObservation observation, classify_execution_state(read.root, execution));
  KIV_TRY_ASSIGN(auto report, store::executions::latest_external_report(read.store.connection,
                                                                        read.project.id, execution.id));
  return InspectedExecution{std::move(observation), std::move(report)};
}

core::Result<std::optional<store::events::EventRecord>> find_report_status(const OpenedRead& read,
                                                                           const std::string& key) {
  return store::executions::find_report_by_request_key(read.store.connection, read.project.id, key);
}

}  // namespace kiv::runtime::execution
