/*
 * Defines the layouts behind the header's record declarations, listing for the codec the members
 * of each argument struct.
 */
#include "kiv/mutation/request_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// The accept flag alone is marked defaulted, being a plain bool that starts false; the two
// expectations are optionals, which can express absence themselves.
KIV_RECORD_LAYOUT(cli::ChangeArgs, .fields = {field<&R::input>(), field<&R::accept>().defaulted(),
                                              field<&R::expected_preview>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::RequestStatusArgs, .fields = {field<&R::key>()});
// The revision has no default mark although the struct starts it at 0, in line with recover's
// required --expected-revision.
KIV_RECORD_LAYOUT(cli::RequestRecoverArgs, .fields = {field<&R::key>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::HostPreviewArgs, .fields = {field<&R::input>()});
KIV_RECORD_LAYOUT(cli::HostSaveArgs, .fields = {field<&R::input>(), field<&R::expected_revision>(),
                                                field<&R::expected_preview>()});
KIV_RECORD_LAYOUT(cli::OrganizationShowArgs, .fields = {field<&R::source>(), field<&R::mapping>()});
KIV_RECORD_LAYOUT(cli::OrganizationPreviewArgs, .fields = {field<&R::input>()});
KIV_RECORD_LAYOUT(cli::OrganizationChangeArgs, .fields = {field<&R::input>(), field<&R::expected_preview>(),
                                                          field<&R::expected_revision>()});

}  // namespace kiv::core::codec
