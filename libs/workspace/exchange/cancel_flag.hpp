// The cancel flag of the session-start exchange: once its deadline has set
// the flag, the exchange stops at its next check point.
#pragma once

#include "core/errors.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

// Installs the flag (an earlier one is released).
void set_cancel_flag(state::ExchangeContext& context, state::CancelFlag flag);
// SourceUnavailable "workspace exchange cancelled: ..." once the flag is set.
core::Status check_cancel(const state::ExchangeContext& context);

}  // namespace kiv::workspace::exchange
