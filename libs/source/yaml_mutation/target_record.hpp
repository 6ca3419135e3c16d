// Reading the current record a proposal targets, for the callers that build their changes from
// it (completion, host saves): the proposal is first held against the indexed source and the
// bytes read now, so the record returned is the one the proposal was made from.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/time.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::yaml_mutation {

// The value at the target's pointer: a work record under canonical field names and statuses,
// any other record as the file writes it. A Markdown ledger goes to check_markdown_source_current.
core::Result<core::Json> read_target_record(const std::filesystem::path& root,
                                            const store::records::Source& source,
                                            const core::mutation::MutationPatch& patch,
                                            const core::Clock& clock = core::system_clock());

// The same, reading the YAML text through `reads`.
core::Result<core::Json> read_target_record(const std::filesystem::path& root,
                                            const store::records::Source& source,
                                            const core::mutation::MutationPatch& patch,
                                            yaml::DocumentReads& reads);

// The fields of the Markdown work record the proposal targets, found by its explicit id.
core::Result<core::Json> check_markdown_source_current(const std::filesystem::path& root,
                                                       const store::records::Source& source,
                                                       const core::mutation::MutationPatch& patch,
                                                       const core::Clock& clock = core::system_clock());

}  // namespace kiv::source::yaml_mutation
