// What `init` is asked: one member per option of its grammar, read from the
// command line by the record's codec. Manifest runs and the intake's detection
// and draft runs take the same record; the handler settles which way it goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::onboarding {

struct InitInput {
  std::vector<std::string> status_map;  // "KEY=VALUE" each, in the order written
  std::vector<std::string> field_map;
  std::optional<std::string> manifest;
  bool accept = false;
  std::optional<std::string> expected_preview;
  std::optional<std::string> goal;
  std::optional<std::string> write_draft;
  std::optional<std::string> from_draft;
  bool operator==(const InitInput&) const = default;
};

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::InitInput);
}  // namespace kiv::core::codec
