/*
 * Gives Scope a codec layout of two fields that skips unknown ones.
 */
#include "core/records/catalog.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(Scope, .unknown = Unknown::Skip, .fields = {field<&Scope::type>(), field<&Scope::value>()});

}  // namespace kiv::core::codec
