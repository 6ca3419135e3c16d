// Organization changes: the phase, scope, focus and next action a project
// keeps at explicitly mapped leaves of its primary YAML ledger. Show reads
// them; preview plans a change and fingerprints it, writing nothing; apply
// repeats the reviewed fingerprint and revision, records a `prepared` receipt
// (which embeds the ledger's before and after text), replaces the ledger and
// re-indexes (all through the mutation protocol, runtime/mutation/protocol.hpp);
// status reads a receipt; recover finishes an interrupted change from its
// recorded texts and never overwrites an external edit. A change may alter
// nothing the ledger's adapter projects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/organization_change/organization_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::organization_change {

// The mapped leaves of one fresh primary YAML ledger as its text holds them now.
struct OrganizationMetadata {
  std::string project_id;  // ULID
  uint64_t project_revision = 0;
  store::records::Source source;
  std::map<std::string, std::string> mapping;  // field name to JSON pointer
  core::Json fields;                           // each mapped field's pointer and current value
};

core::Result<OrganizationMetadata> show_organization_metadata(
    store::opening::StoreHandle& store, const std::filesystem::path& root, std::string_view source_id,
    const std::map<std::string, std::string>& mapping);

// What an apply, status or recover answers: the receipt as it stands, and
// whether this call wrote the ledger or answered a completed apply again.
struct OrganizationOutcome {
  Receipt receipt;
  bool source_written = false;
  bool replayed = false;
  // Why the change was stopped for review, when it was; whether another process is writing it now.
  std::optional<std::string> review;
  bool in_progress = false;
  // A recover that settled the change without completing it: withdrawn (its key given back) or
  // stopped for review. Its answer is the receipt as settled, at the store's revision of now, and this
  // failure, which the caller reports after it.
  bool withdrawn = false;
  core::Status completion;
};

core::Result<OrganizationOutcome> apply_organization_change(store::opening::StoreHandle& store,
                                                            const std::filesystem::path& root,
                                                            const OrganizationChange& request,
                                                            uint64_t expected_revision,
                                                            std::string_view expected_preview);

core::Result<OrganizationOutcome> inspect_organization_change(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key);

core::Result<OrganizationOutcome> recover_organization_change(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key,
                                                              uint64_t expected_revision);

// The preview's handler. The plan a preview shows and an apply writes: every registered source fresh and
// unchanged, the request's source a primary YAML ledger, the values valid, and the projection of the ledger
// unchanged.
core::Result<Plan> build_organization_plan(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root,
                                           const OrganizationChange& request);

// The receipt of the key, none when it has none, after checking it belongs to this key and its texts
// and preview still match their fingerprints; its files named at `root`.
core::Result<std::optional<Receipt>> load_organization_receipt(const std::filesystem::path& root,
                                                               std::string_view project_id,
                                                               std::string_view request_key);

// Every organization change directory of the project, in name order; none without a mutation area.
core::Result<std::vector<mutation::ListedReceipt>> list_organization_receipts(
    const std::filesystem::path& root, std::string_view project_id);

// ".kiv/mutations/<name>/receipt.json": where the receipt of `name`'s change is kept, relative to the root.
std::string organization_receipt_path(std::string_view name);

}  // namespace kiv::runtime::organization_change
