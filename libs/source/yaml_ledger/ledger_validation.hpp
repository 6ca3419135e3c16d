// Validating one parsed ledger document (goals, milestones, work items and, in
// a workstream ledger, the workstreams section) into the Catalog its source
// projects. The first problem ends the validation, reported as a located
// diagnostic (InvalidSource) or a conflict; nothing of a failed document is
// kept. Shared by the YAML ledgers and the Markdown ledger.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/locator/snapshot.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::yaml_ledger {

// One record of a collection: its identity, its pointer and its value (a
// mapping, pointing into the document).
struct RecordEntry {
  std::string key;
  std::string pointer;
  const core::Json* value = nullptr;
};

core::Result<core::Catalog> validate_ledger_document(const locator::SourceSnapshot& snapshot,
                                                     const projection::ProjectionContext& context,
                                                     const mapping::LedgerMapping& mapping,
                                                     bool workstream_ledger, const core::Json& document);

// validate_ledger_document for a caller that has screened the snapshot already.
core::Result<core::Catalog> validate_screened_ledger_document(const locator::SourceSnapshot& snapshot,
                                                              const projection::ProjectionContext& context,
                                                              const mapping::LedgerMapping& mapping,
                                                              bool workstream_ledger,
                                                              const core::Json& document);

// validate_screened_ledger_document without the secret screen of the document's texts, for a
// caller that found this very value free of secrets already.
core::Result<core::Catalog> validate_ledger_value(const locator::SourceSnapshot& snapshot,
                                                  const projection::ProjectionContext& context,
                                                  const mapping::LedgerMapping& mapping,
                                                  bool workstream_ledger, const core::Json& document);

// The document's secret screen as validate_screened_ledger_document makes it (every text and key
// of the value, in order): success, or the rejection of the first category found.
core::Status screen_ledger_value(const core::Json& document);

// The work items of `entries`, records of the work_items collection of a document the mapping has
// no renames for, in the document's order, as validate_ledger_document reads them: each item
// with its edges and evidence, or the first problem.
core::Result<core::Catalog> validate_work_item_entries(const locator::SourceSnapshot& snapshot,
                                                       const projection::ProjectionContext& context,
                                                       const mapping::LedgerMapping& mapping,
                                                       const std::vector<RecordEntry>& entries);

// The records of collection `name` (a list or a map keyed by record id) with
// their identities settled, or the first problem.
core::Result<std::vector<RecordEntry>> read_ledger_collection(const core::Json& document,
                                                              std::string_view name);

// The identity of one entry: its `external_key`/`id` or, in a keyed map, its
// map key; checked against the map key and the identities already `seen`.
core::Result<std::string> check_record_identity(const core::Json& record, std::string_view pointer,
                                                const std::optional<std::string>& map_key,
                                                std::string_view collection, std::set<std::string>& seen);

// The value of a field that has two accepted names, and the pointer of the
// one read; the two must agree when both are given.
struct AliasValue {
  const core::Json* value = nullptr;
  std::string_view name;            // the name read: one of the two given, which it refers to
  std::string_view record_pointer;  // as given
  std::string pointer() const;      // record pointer + "/" + name, escaped
};
core::Result<AliasValue> check_field_aliases(const core::Json& record, std::string_view first,
                                             std::string_view second, std::string_view record_pointer);

// The bytes of a snapshot that the caller has screened, as UTF-8 text
// ("source must be UTF-8: <why>"), without screening it a second time.
core::Result<std::string_view> text_of_screened(const locator::SourceSnapshot& snapshot);

// A diagnostic of the ledger rules, at `pointer`.
core::Error ledger_diagnostic(std::string_view rule, std::string message, std::string_view repair,
                              std::string pointer);

// The value of a warning: quoted, with backslash escapes.
std::string quoted_text(std::string_view text);

}  // namespace kiv::source::yaml_ledger
