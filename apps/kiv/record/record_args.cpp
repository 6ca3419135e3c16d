/*
 * Binds DecisionShowArgs to the codec; full and max_bytes may be absent and then keep their
 * initialisers.
 */
#include "kiv/record/record_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::DecisionShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted(),
                                                    field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec
