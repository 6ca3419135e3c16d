/*
 * Lays out the create, list and show records of `kiv proposal` for the codec, field by field.
 */
#include "kiv/proposal/proposal_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using cli::ProposalCreateArgs;
using cli::ProposalListArgs;
using cli::ProposalShowArgs;

KIV_RECORD_LAYOUT(ProposalCreateArgs,
                  .fields = {field<&R::kind>(), field<&R::target>(), field<&R::intent>(), field<&R::patch>(),
                             field<&R::patch_file>(), field<&R::session>(), field<&R::expected_revision>()});

// `limit` is marked defaulted as its member starts at 20; `status` is an optional and may simply
// be absent.
KIV_RECORD_LAYOUT(ProposalListArgs, .fields = {field<&R::status>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(ProposalShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted()});

}  // namespace kiv::core::codec
