// What `work edit` is asked: one member per option of the command line. A
// preview without `accept`; with it, an apply that repeats what the preview
// returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::work_edit {

struct EditArgs {
  std::string work;
  std::string request_key;
  std::string actor;
  std::string reason;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> priority;
  std::optional<std::string> next_action;
  std::optional<std::string> source_fingerprint;
  bool accept = false;
  std::optional<std::string> expected_preview;
  std::optional<uint64_t> expected_revision;
  bool operator==(const EditArgs&) const = default;
};

}  // namespace kiv::runtime::work_edit

namespace kiv::core::codec {
KIV_RECORD(runtime::work_edit::EditArgs);
}  // namespace kiv::core::codec
