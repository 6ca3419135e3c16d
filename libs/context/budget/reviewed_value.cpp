/*
 * Forwards a JSON value to the store's own check, adding no rules or state.
 */
#include "context/budget/reviewed_value.hpp"

namespace kiv::context::budget {

core::Status verify_reviewed_value(reads::ContextReads& store, const core::Json& value) {
  return store.verify_reviewed_output(value);
}

}  // namespace kiv::context::budget
