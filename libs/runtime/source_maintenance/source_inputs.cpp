/*
 * Gives the codec the field layout of each argument record of the source commands. The layouts
 * stand in the codec's namespace, matching the record declarations at the end of the header, and
 * the using lines let them name the runtime types briefly. A member added to one of the structs
 * needs an entry here as well to be part of its layout.
 */
#include "runtime/source_maintenance/source_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::source_maintenance::RelocateArgs;
using runtime::source_maintenance::RelocateRecoverArgs;
using runtime::source_maintenance::RelocateStatusArgs;
using runtime::source_maintenance::SourceConfigureArgs;
using runtime::source_maintenance::SourceConfigureStatusArgs;
using runtime::source_maintenance::SourceInventoryArgs;
using runtime::source_maintenance::SourceListArgs;
using runtime::source_maintenance::SourceRead;
using runtime::source_maintenance::SourceReindexArgs;
using runtime::source_maintenance::SourceScanArgs;

// Here and below, defaulted marks plain members that have a usable initial value, such as an empty
// glob list or a false flag. Members that are std::optional go unmarked, as do those the caller
// has to supply.
KIV_RECORD_LAYOUT(SourceInventoryArgs,
                  .fields = {field<&R::includes>(), field<&R::exclude_globs>().defaulted(),
                             field<&R::baseline>()});

KIV_RECORD_LAYOUT(RelocateArgs, .fields = {field<&R::source>(), field<&R::to>(),
                                           field<&R::accept>().defaulted(), field<&R::expected_preview>()});

KIV_RECORD_LAYOUT(RelocateStatusArgs, .fields = {field<&R::fingerprint>()});

KIV_RECORD_LAYOUT(RelocateRecoverArgs, .fields = {field<&R::fingerprint>()});

KIV_RECORD_LAYOUT(SourceConfigureArgs, .fields = {field<&R::manifest>(), field<&R::accept>().defaulted(),
                                                  field<&R::expected_preview>()});

KIV_RECORD_LAYOUT(SourceConfigureStatusArgs, .fields = {field<&R::preview_fingerprint>()});

// An omitted max_bytes is meant to stay at the struct's 65536. The revision and the line numbers
// are optionals, so a missing one can be told from 0.
KIV_RECORD_LAYOUT(SourceRead,
                  .fields = {field<&R::reference>(), field<&R::content>().defaulted(),
                             field<&R::max_bytes>().defaulted(), field<&R::source_revision>(),
                             field<&R::fingerprint>(), field<&R::start_line>(), field<&R::end_line>()});

// The command has no options, yet its record is declared to the codec and so gets an empty layout.
KIV_RECORD_LAYOUT(SourceListArgs, .fields = {});

KIV_RECORD_LAYOUT(SourceScanArgs, .fields = {});

// The reindex tool's revision, then the command line's own force.
KIV_RECORD_LAYOUT(SourceReindexArgs,
                  .fields = {field<&R::expected_revision>().defaulted().tool_only().tool_required(),
                             field<&R::force>().defaulted().command_line_only()});

}  // namespace kiv::core::codec
