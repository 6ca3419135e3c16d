#include "core/catalog.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(Scope, .unknown = Unknown::Skip, .fields = {field<&R::type>(), field<&R::value>()});

}  // namespace kiv::core::codec
