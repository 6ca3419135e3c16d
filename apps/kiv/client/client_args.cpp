/*
 * Gives the `client hook` record its codec layout, with neither member defaulted.
 */
#include "kiv/client/client_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::client::client_args::Hook, .fields = {field<&R::client>(), field<&R::work>()});

}  // namespace kiv::core::codec
