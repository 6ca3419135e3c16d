// What `work create`, `work create-status` and `work create-recover` are
// asked: one member per option of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::work_create {

// A request from a file, or from a title and a request key.
struct WorkCreateArgs {
  std::optional<std::string> input;
  std::optional<std::string> title;
  std::optional<std::string> request_key;
  std::optional<std::string> source;  // a ULID, upper case
  bool accept = false;
  std::optional<std::string> expected_preview;
  std::optional<int64_t> expected_revision;
  bool operator==(const WorkCreateArgs&) const = default;
};

struct WorkCreateStatusArgs {
  std::string key;
  bool operator==(const WorkCreateStatusArgs&) const = default;
};

struct WorkCreateRecoverArgs {
  std::string key;
  int64_t expected_revision = 0;
  bool operator==(const WorkCreateRecoverArgs&) const = default;
};

}  // namespace kiv::runtime::work_create

namespace kiv::core::codec {
KIV_RECORD(runtime::work_create::WorkCreateArgs);
KIV_RECORD(runtime::work_create::WorkCreateStatusArgs);
KIV_RECORD(runtime::work_create::WorkCreateRecoverArgs);
}  // namespace kiv::core::codec
