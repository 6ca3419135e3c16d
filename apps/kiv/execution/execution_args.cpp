/*
 * Lists for the codec the fields of the command line's own execution records. `Run` and `Register`
 * get no layout here, being aliases of runtime types; a field added to a struct belongs in its
 * list too.
 */
#include "kiv/execution/execution_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::execution::execution_args::Report,
                  .fields = {field<&R::input>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::ReportStatus, .fields = {field<&R::key>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::List, .fields = {field<&R::work>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Show, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Inspect, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Worker, .fields = {field<&R::id>()});

}  // namespace kiv::core::codec
