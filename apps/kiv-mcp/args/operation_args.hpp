// The argument records of the two operation tools, which inspect and recover
// an identified write by the identity its caller gave it.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::mcp::args {

struct Inspect {
  std::string request_id;
  bool operator==(const Inspect&) const = default;
};

struct Recover {
  std::string request_id;
  uint64_t expected_revision = 0;
  bool operator==(const Recover&) const = default;
};

}  // namespace kiv::mcp::args

namespace kiv::core::codec {
KIV_RECORD(mcp::args::Inspect);
KIV_RECORD(mcp::args::Recover);
}  // namespace kiv::core::codec
