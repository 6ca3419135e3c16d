#include "runtime/batch/file_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "platform/publish.hpp"
#include "source/access/exact_read.hpp"
#include "source/proposals/proposal_source.hpp"

namespace kiv::runtime::batch {
namespace {

constexpr std::string_view kFingerprintPrefix = "sha256:";

}  // namespace

std::vector<std::string> build_lock_names(const std::vector<FilePlan>& plans) {
  std::set<std::string> names;
  for (const FilePlan& plan : plans) {
    names.insert(fmt::format("{}.lock", core::ulid::canonical(plan.source.id)));
    const std::string fingerprint = core::hash::sha256_fingerprint(source::access::path_label(plan.path));
    names.insert(fmt::format("document-path-{}.lock",
                             std::string_view(fingerprint).substr(kFingerprintPrefix.size())));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> classify_file_states(const std::vector<std::string>& current_fingerprints,
                                              const std::vector<FilePlan>& plans) {
  std::vector<std::string> states;
  const size_t count = std::min(current_fingerprints.size(), plans.size());
  states.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& current = current_fingerprints[i];
    if (current == plans[i].after_fingerprint)
      states.emplace_back("after");
    else if (current == plans[i].before_fingerprint)
      states.emplace_back("before");
    else
      states.emplace_back("externally_changed");
  }
  return states;
}

core::Result<std::vector<std::string>> observe_file_plan_fingerprint(
    const std::filesystem::path& project_root, const std::vector<FilePlan>& plans) {
  std::vector<std::string> fingerprints;
  fingerprints.reserve(plans.size());
  for (const FilePlan& plan : plans) {
    KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                   source::proposals::load_proposal_source(project_root, plan.source));
    const auto* file = std::get_if<source::locator::FileLocator>(&current.location);
    // Specifications compare as JSON so that 1 and 1.0 in adapter options differ.
    if (file == nullptr || file->path != plan.path ||
        !core::json::json_equal(core::codec::to_json(current.spec), core::codec::to_json(plan.spec)))
      return core::fail(core::Error::source_conflict("batch source mapping changed"));
    fingerprints.push_back(std::move(current.snapshot.fingerprint));
  }
  return fingerprints;
}

core::Status write_plan_file(int mutation_directory, std::string_view plan) {
  // Recovery trusts any plan it finds, so none may ever stand there in part.
  return platform::publish_file_at(mutation_directory, "plan.json", plan, platform::Publish::NoReplace);
}

}  // namespace kiv::runtime::batch
