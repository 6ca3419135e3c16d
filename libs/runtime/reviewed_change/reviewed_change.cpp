#include "runtime/reviewed_change/reviewed_change.hpp"

#include <utility>

#include "runtime/batch/batch_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/work_create/work_creation.hpp"

namespace kiv::runtime::reviewed_change {
namespace {

template <class Outcome>
ChangeOutcome outcome_of(Outcome outcome) {
  return ChangeOutcome{std::move(outcome.view), std::move(outcome.completion)};
}

}  // namespace

core::Result<ChangeOutcome> inspect_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key) {
  if (kind == "batch") {
    KIV_TRY_ASSIGN(batch::BatchResponse seen, batch::inspect_batch(store, root, request_key));
    return outcome_of(std::move(seen));
  }
  if (kind == "create") {
    KIV_TRY_ASSIGN(work_create::CreationOutcome seen,
                   work_create::inspect_creation(store, root, request_key));
    return outcome_of(std::move(seen));
  }
  KIV_TRY_ASSIGN(core::Json seen, host_save::inspect_host_save(store, root, request_key));
  return ChangeOutcome{std::move(seen), {}};
}

core::Result<ChangeOutcome> recover_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key, uint64_t expected_revision) {
  if (kind == "batch") {
    KIV_TRY_ASSIGN(batch::BatchResponse done,
                   batch::recover_batch(store, root, request_key, expected_revision));
    return outcome_of(std::move(done));
  }
  if (kind == "create") {
    KIV_TRY_ASSIGN(work_create::CreationOutcome done,
                   work_create::recover_creation(store, root, request_key, expected_revision));
    return outcome_of(std::move(done));
  }
  KIV_TRY_ASSIGN(host_save::HostSaveOutcome done,
                 host_save::recover_host_save(store, root, request_key, expected_revision));
  return outcome_of(std::move(done));
}

}  // namespace kiv::runtime::reviewed_change
