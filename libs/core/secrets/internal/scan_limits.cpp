#include "core/secrets/internal/scan_limits.hpp"

namespace kiv::core::secrets::internal {
namespace {

struct ScanState {
  int depth = 0;
  int64_t budget = 0;
};

ScanState& state() {
  thread_local ScanState s;
  return s;
}

}  // namespace

ScanScope::ScanScope(size_t text_size) {
  ScanState& s = state();
  if (s.depth == 0) s.budget = kBaseBudget + kBudgetPerByte * static_cast<int64_t>(text_size);
  ++s.depth;
}

ScanScope::~ScanScope() {
  --state().depth;
}

bool may_nest() {
  return state().depth < kMaxScanNesting;
}

bool is_outermost() {
  return state().depth == 0;
}

bool charge(size_t bytes) {
  ScanState& s = state();
  if (s.depth == 0) return true;  // a schema test called on its own, outside any scan
  s.budget -= static_cast<int64_t>(bytes);
  return s.budget >= 0;
}

}  // namespace kiv::core::secrets::internal
