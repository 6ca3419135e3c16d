/*
 * Holds a cancel flag in the exchange context and turns it into an error once it is set; a context
 * without a flag passes the check.
 */
#include "workspace/exchange/cancel_flag.hpp"

namespace kiv::workspace::exchange {

void set_cancel_flag(state::ExchangeContext& context, state::CancelFlag flag) {
  context.cancel = std::move(flag);
}

core::Status check_cancel(const state::ExchangeContext& context) {
  if (context.cancel && context.cancel->load()) {
    return core::fail(core::Error::source_unavailable(
        "workspace exchange cancelled: the session-start deadline elapsed before the store answered"));
  }
  return {};
}

}  // namespace kiv::workspace::exchange
