#include "kiv/client/client_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::client::client_args::Hook, .fields = {field<&R::client>(), field<&R::work>()});
KIV_RECORD_LAYOUT(cli::client::client_args::Install,
                  .fields = {field<&R::client>(), field<&R::work>(), field<&R::accept>().defaulted()});

}  // namespace kiv::core::codec
