/*
 * Lists the four SourceCheck fields its record layout covers, with no conversion or option on any
 * field.
 */
#include "core/records/source_check.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(records::SourceCheck, .fields = {field<&R::locator>(), field<&R::fingerprint>(),
                                                   field<&R::adapter>(), field<&R::checked_at>()});

}  // namespace kiv::core::codec
