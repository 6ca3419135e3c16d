// Preparing a new draft work record in a registered YAML or Markdown ledger: the exact new text,
// read back with the source's own ledger reader to prove the record came out as a draft under the
// caller's key and, for YAML, that nothing else in the document changed. Nothing is written.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/editing/write_target.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/yaml/record_insertion.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::yaml_create {

using CreationSource = editing::RegisteredSource;

struct PreparedCreation {
  std::string path;
  locator::SourceSnapshot before;
  locator::SourceSnapshot after;
  core::Json record;  // the new record as written, in the source's field names
};

// Canonical creation field name to value.
using CreationFields = std::map<std::string, core::Json>;

inline constexpr size_t kMaxCreationFieldsBytes = 65536;

// id, title and the source's draft spelling, under the source's field names.
core::Result<yaml::RecordFields> draft_record_pairs(const mapping::LedgerMapping& mapping,
                                                    std::string_view key, std::string_view title);

// `load` is called once, after the request and the row have passed their checks.
core::Result<PreparedCreation> create_work_record(std::string_view project_root, const CreationSource& source,
                                                  std::string_view key, std::string_view title,
                                                  const CreationFields& fields,
                                                  const editing::SourceLoader& load,
                                                  yaml::DocumentReads* reads = nullptr);

// The same, reading the registered source through its one current manifest mapping. Its texts are
// read through `reads` when given.
core::Result<PreparedCreation> create_work_record(std::string_view project_root,
                                                  const store::records::Source& source, std::string_view key,
                                                  std::string_view title, const CreationFields& fields,
                                                  yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::source::yaml_create
