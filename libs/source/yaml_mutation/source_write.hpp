// Preparing the source write of a reviewed proposal whose changes are field replacements on one
// record of a YAML or Markdown ledger: the exact new text, read back to prove that it holds exactly
// the expected facts and that the target keeps its identity, and the write plan binding both
// versions. Nothing is written and no store is touched.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/mutation/proposal.hpp"
#include "source/editing/write_target.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::yaml_mutation {

using KnownIds = std::map<projection::ObjectKey, std::string>;

// The JSON value of a snapshot's one YAML document, read under the 4 MiB cap after the secret
// screen and the UTF-8 check; through `reads` when given.
core::Result<core::Json> read_yaml_value(const locator::SourceSnapshot& snapshot,
                                         yaml::DocumentReads* reads = nullptr);
// The same, the value as `reads` keep it.
core::Result<const core::Json*> read_kept_yaml_value(const locator::SourceSnapshot& snapshot,
                                                     yaml::DocumentReads& reads);

// sha256 (64 lower-case hex digits) of the record's compact JSON without `source_ref` and
// `revision`: it changes with any projected fact and ignores where the record stands.
std::string record_target_hash(const core::Json& record);

struct LocatedRecord {
  core::Catalog catalog;
  std::string target_hash;
};

// Reads `snapshot` through the source's adapter and finds the target by id and external key; its
// text is read through `reads` when given.
core::Result<LocatedRecord> locate_record(const editing::RegisteredSource& source,
                                          const manifest::SourceSpec& spec,
                                          const locator::SourceSnapshot& snapshot, const KnownIds& known_ids,
                                          const core::mutation::MutationPatch& proposal,
                                          yaml::DocumentReads* reads = nullptr);

// The target's record_target_hash in `after`, an edit of `before`, as locate_record finds it. A
// work record's edit of the version the store projected (the source fresh at `before`, whose
// values `reads` hold) is read by the records it changed alone
// (yaml_ledger::parse_changed_work_items); anything else, and whatever that road cannot tell, by
// the whole parse, whose refusal is the one told.
core::Result<std::string> edited_target_hash(const editing::RegisteredSource& source,
                                             const manifest::SourceSpec& spec,
                                             const locator::SourceSnapshot& before,
                                             const locator::SourceSnapshot& after, const KnownIds& known_ids,
                                             const core::mutation::MutationPatch& proposal,
                                             yaml::DocumentReads* reads);

// The write of a stored proposal; a Markdown ledger goes to the Markdown task editor. `load`
// stands for matching the proposal with its current source. The texts before and after are read
// and indexed through `reads` when given.
core::Result<editing::PreparedSourceWrite> prepare_yaml_mutation(
    std::string_view project_root, const editing::RegisteredSource& source,
    const core::mutation::MutationProposal& stored, const KnownIds& known_ids,
    const editing::SourceLoader& load, yaml::DocumentReads* reads = nullptr);

// The same, with the proposal matched against the registered source's current mapping and bytes.
core::Result<editing::PreparedSourceWrite> prepare_yaml_mutation(
    std::string_view project_root, const store::records::Source& source,
    const core::mutation::MutationProposal& stored, const KnownIds& known_ids,
    yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::source::yaml_mutation
