/*
 * Lists for the record codec which fields each argument record of `runtime` and `recovery` has; a
 * field added to a struct has to be added here too.
 */
#include "kiv/runtime_snapshot/runtime_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Binding, .fields = {});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Backup,
                  .fields = {field<&R::output>(), field<&R::companion>(), field<&R::source_sha>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Check, .fields = {field<&R::backup>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestorePreview, .fields = {field<&R::backup>()});
// `offline` is the one field marked as defaulted, and its initialiser in the struct is false, so
// the default never asserts that clients are stopped.
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Restore,
                  .fields = {field<&R::backup>(), field<&R::expected_preview>(),
                             field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreStatus, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreRecover,
                  .fields = {field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::RecoveryInspectArgs, .fields = {field<&R::session>()});

}  // namespace kiv::core::codec
