// Ledger batches: up to a hundred field, import and archive operations on the work records of one
// ledger, applied in order to the text in memory (each operation sees the text the earlier ones
// produced) and verified step by step. All or nothing; nothing is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/editing/write_target.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::ledger_batch {

enum class DuplicatePolicy { Fail, SkipExact };

struct FieldsOperation {
  std::string target;
  core::Json fields = core::Json::object();  // field name to value
  bool operator==(const FieldsOperation&) const = default;
};
struct ImportOperation {
  std::string external_key;
  std::string title;
  core::Json fields = core::Json::object();
  DuplicatePolicy duplicate = DuplicatePolicy::Fail;
  bool operator==(const ImportOperation&) const = default;
};
struct ArchiveOperation {
  std::string target;
  bool archived = false;
  bool operator==(const ArchiveOperation&) const = default;
};
// One operation of a ledger batch; its JSON form is tagged by "operation"
// ("fields", "import", "archive") and read and written by the record codec,
// the same for receipts, command-line files and MCP arguments.
struct LedgerBatchOperation {
  std::variant<FieldsOperation, ImportOperation, ArchiveOperation> value;
  bool operator==(const LedgerBatchOperation&) const = default;
};

struct BatchOutcome {
  std::string external_key;
  std::string status;  // "no_change", "changed" or "skipped_exact"
  bool operator==(const BatchOutcome&) const = default;
};

struct PreparedLedgerBatch {
  core::Catalog parsed;
  std::string path;
  manifest::SourceSpec spec;
  locator::SourceSnapshot before;
  locator::SourceSnapshot after;
  std::vector<BatchOutcome> outcomes;
  std::vector<std::string> archive_changes;  // ids of the records whose archived flag changes
};

inline constexpr size_t kMaxBatchOperations = 100;
inline constexpr size_t kMaxOperationKeyBytes = 512;

// `known_ids` are the identities the store already holds for the source; `load` is called once,
// after the operation count and the row have passed their checks.
core::Result<PreparedLedgerBatch> prepare_ledger_batch(
    std::string_view project_root, const editing::RegisteredSource& source,
    const std::vector<LedgerBatchOperation>& operations,
    const std::map<projection::ObjectKey, std::string>& known_ids, const editing::SourceLoader& load,
    yaml::DocumentReads* reads = nullptr);

// The same, reading the registered source through its one current manifest mapping. Its texts are
// read through `reads` when given.
core::Result<PreparedLedgerBatch> prepare_ledger_batch(
    std::string_view project_root, const store::records::Source& source,
    const std::vector<LedgerBatchOperation>& operations,
    const std::map<projection::ObjectKey, std::string>& known_ids, yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::source::ledger_batch

namespace kiv::core::codec {
KIV_ENUM(source::ledger_batch::DuplicatePolicy, "fail", "skip_exact");
KIV_RECORD(source::ledger_batch::FieldsOperation);
KIV_RECORD(source::ledger_batch::ImportOperation);
KIV_RECORD(source::ledger_batch::ArchiveOperation);
KIV_TAGGED(source::ledger_batch::LedgerBatchOperation);
}  // namespace kiv::core::codec
