/*
 * Reads the record a proposal targets from the current source, after checking that the proposal
 * still matches that source. Both public readers lead to one helper, which sends Markdown ledgers
 * to a lookup by external key and resolves YAML records by their pointer. A failure at any step is
 * returned at once, so a caller gets either the record's fields or the first error.
 */
#include "source/yaml_mutation/target_record.hpp"

#include "source/editing/markdown_edit.hpp"
#include "source/ledger_batch/record_fields.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml/document_reads.hpp"
#include "source/yaml_mutation/source_write.hpp"

namespace kiv::source::yaml_mutation {

using core::Error;
using core::Json;

namespace {

core::Result<Json> read_record(const std::filesystem::path& root, const store::records::Source& source,
                               const core::mutation::MutationPatch& patch, const core::Clock& clock,
                               yaml::DocumentReads* reads) {
  if (source.adapter == "markdown-ledger-v1")
    return check_markdown_source_current(root, source, patch, clock);
  // Runs before the adapter is judged, so a proposal that is no longer current is reported as such
  // even when its adapter could not be completed anyway.
  KIV_TRY(proposals::check_proposal_source_current(root, source, patch, clock));
  if (source.adapter != "yaml-ledger-v1")
    return core::fail(Error::mutation_unsupported("completion requires a writable YAML ledger source"));
  const core::SourceRef& bound = patch.target.meta.source_ref;
  // Without a pointer the record cannot be resolved; refused before the text is read.
  if (!bound.pointer) return core::fail(Error::invalid_input("exact record pointer required"));
  KIV_TRY_ASSIGN(proposals::ProposalSource found, proposals::match_proposal_source(root, source, patch));
  // The source is loaded again after the check above, and the record is taken from this snapshot,
  // so its bytes must be the ones the proposal was bound to.
  if (found.snapshot.fingerprint != bound.source_fingerprint)
    return core::fail(Error::source_conflict("source changed while reading its record"));
  // Used when the caller keeps no reads. It has to live as long as the document pointer, which
  // points into the reads.
  yaml::DocumentReads own;
  KIV_TRY_ASSIGN(const Json* document, read_kept_yaml_value(found.snapshot, reads ? *reads : own));
  const Json* record = ledger_batch::resolve_record_pointer(*document, *bound.pointer);
  if (!record) return core::fail(Error::source_conflict("exact YAML record is missing"));
  // Other kinds are returned as written in the document; work items go through the source's field
  // mapping first.
  if (patch.target.kind != core::EntityKind::WorkItem) return *record;
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping,
                 mapping::parse_ledger_mapping(found.spec.adapter, found.spec.options));
  return mapping::record_to_value(mapping, *record);
}

}  // namespace

core::Result<Json> read_target_record(const std::filesystem::path& root, const store::records::Source& source,
                                      const core::mutation::MutationPatch& patch, const core::Clock& clock) {
  return read_record(root, source, patch, clock, nullptr);
}

// Takes the system clock and lets the caller share parsed documents between calls.
core::Result<Json> read_target_record(const std::filesystem::path& root, const store::records::Source& source,
                                      const core::mutation::MutationPatch& patch,
                                      yaml::DocumentReads& reads) {
  return read_record(root, source, patch, core::system_clock(), &reads);
}

core::Result<Json> check_markdown_source_current(const std::filesystem::path& root,
                                                 const store::records::Source& source,
                                                 const core::mutation::MutationPatch& patch,
                                                 const core::Clock& clock) {
  KIV_TRY(proposals::check_proposal_source_current(root, source, patch, clock));
  KIV_TRY_ASSIGN(proposals::ProposalSource found, proposals::match_proposal_source(root, source, patch));
  // The text is a view, so found must stay alive until the record has been looked up.
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(found.snapshot));
  KIV_TRY_ASSIGN(markdown_records::MarkdownRecord record,
                 editing::find_markdown_record(text, found.spec, patch.target.meta.external_key));
  // A member of a local is not moved implicitly on return; without the move the fields would be
  // copied.
  return std::move(record.fields);
}

}  // namespace kiv::source::yaml_mutation
