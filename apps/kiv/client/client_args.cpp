#include "kiv/client/client_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::client::client_args::Bind,
                  .fields = {field<&R::client>(), field<&R::external_session>(), field<&R::work>(),
                             field<&R::session>(), field<&R::from_session>(), field<&R::model>()});
KIV_RECORD_LAYOUT(cli::client::client_args::Progress,
                  .fields = {field<&R::client>(), field<&R::external_session>(), field<&R::next_action>(),
                             field<&R::digest>(), field<&R::open_loop>().defaulted(),
                             field<&R::clear_open_loops>().defaulted()});
KIV_RECORD_LAYOUT(cli::client::client_args::Show,
                  .fields = {field<&R::client>(), field<&R::external_session>()});
KIV_RECORD_LAYOUT(cli::client::client_args::Hook, .fields = {field<&R::client>(), field<&R::work>()});
KIV_RECORD_LAYOUT(cli::client::client_args::Install,
                  .fields = {field<&R::client>(), field<&R::work>(), field<&R::accept>().defaulted()});

}  // namespace kiv::core::codec
