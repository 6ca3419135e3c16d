// The records of a source batch: the request with its tagged change (`kind`:
// one ledger's operations, or related changes: document edits, adoptions and
// at most one ledger), the reviewed plan with its planned files, and the
// receipt kept in `.kiv/mutations/batch-<hex>/receipt.json`. The preview
// fingerprint is the digest of the plan's compact text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/host_actor.hpp"
#include "runtime/batch/file_plan.hpp"
#include "runtime/document/document_records.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/ledger_batch/ledger_batch.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::batch {

using source::ledger_batch::LedgerBatchOperation;

struct RelatedChange {
  struct Document {
    std::string source_id;  // ULID
    std::string source_fingerprint;
    document::DocumentEdit edit;
    bool operator==(const Document&) const = default;
  };
  struct Adopt {
    core::DocumentVersion candidate;
    std::optional<core::DocumentVersion> supersedes;
    bool operator==(const Adopt&) const = default;
  };
  struct Ledger {
    std::string source_id;  // ULID
    std::string source_fingerprint;
    std::vector<LedgerBatchOperation> operations;
    bool operator==(const Ledger&) const = default;
  };
  std::variant<Document, Adopt, Ledger> value;
  bool operator==(const RelatedChange&) const = default;
};

struct BatchChange {
  struct Ledger {
    std::string source_id;  // ULID
    std::string source_fingerprint;
    std::vector<LedgerBatchOperation> operations;
    bool operator==(const Ledger&) const = default;
  };
  struct Related {
    std::vector<RelatedChange> changes;
    bool operator==(const Related&) const = default;
  };
  std::variant<Ledger, Related> value;
  bool operator==(const BatchChange&) const = default;
};

struct BatchRequest {
  uint32_t version = 1;
  std::string request_key;
  core::HostActor actor;
  std::string reason;
  BatchChange change;
  bool operator==(const BatchRequest&) const = default;
};

struct Plan {
  uint32_t version = 1;
  std::string project_id;  // ULID
  std::string root;        // canonical
  uint64_t project_revision = 0;
  std::string manifest_fingerprint;
  BatchRequest request;
  std::vector<FilePlan> files;
  std::vector<store::records::Source> observations;  // ledgers read, not written
  std::vector<std::string> archive_targets;          // work item ULIDs
  std::vector<core::Json> outcomes;
  bool operator==(const Plan&) const = default;
};

struct Receipt {
  Plan plan;
  std::string fingerprint;
  std::string phase;
  uint64_t project_revision = 0;
  // Indexes into `plan.files` of the changed files known to hold their after text. Read back as
  // written: nothing here promises they are unique or in range.
  std::vector<uint64_t> applied_files;
  bool operator==(const Receipt&) const = default;
};

inline constexpr uint64_t kReceiptBound = 67108864;
// The refusals of a batch's bounded reads.
inline constexpr mutation::RecoveryFileMessages kBatchFileMessages{
    .oversized = "invalid or oversized batch file", .grew = "batch file exceeds bound"};
inline constexpr uint64_t kManifestBound = 65536;
inline constexpr uint64_t kIntentBound = 512;
inline constexpr size_t kMaxFiles = 100;

// "sha256:" + the digest of the plan's compact text.
std::string plan_fingerprint(const Plan& plan);

// "batch-" + the SHA-256 of the compact `[project id, request key]`. InvalidInput
// "batch requires a bounded stable request key" for a key that is blank, over 512 bytes or holds a
// control character.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key);

// The bytes of a batch file opened exactly: InvalidInput "invalid or oversized batch file" for a
// directory, a link or a file larger than `bound`, "batch file exceeds bound" when more arrives.
core::Result<std::string> read_bounded_batch_file(const std::filesystem::path& path, uint64_t bound);
core::Result<std::string> read_bounded_batch_file(int directory, const std::string& name, uint64_t bound);

// The fingerprint of `<root>/.kiv/project.toml`, read within 64 KiB.
core::Result<std::string> batch_manifest_fingerprint(const std::filesystem::path& root);

// Replaces `receipt.json` in the open batch directory with the receipt's pretty text.
core::Status write_batch_receipt(int directory, const Receipt& receipt);

}  // namespace kiv::runtime::batch

namespace kiv::core::codec {
KIV_RECORD(runtime::batch::RelatedChange::Document);
KIV_RECORD(runtime::batch::RelatedChange::Adopt);
KIV_RECORD(runtime::batch::RelatedChange::Ledger);
KIV_TAGGED(runtime::batch::RelatedChange);
KIV_RECORD(runtime::batch::BatchChange::Ledger);
KIV_RECORD(runtime::batch::BatchChange::Related);
KIV_TAGGED(runtime::batch::BatchChange);
KIV_RECORD(runtime::batch::BatchRequest);
KIV_RECORD(runtime::batch::FilePlan);
KIV_RECORD(runtime::batch::Plan);
KIV_RECORD(runtime::batch::Receipt);
}  // namespace kiv::core::codec
