// The records of `kiv object` that its lines are read into and its renderers
// take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/common/option_values.hpp"
#include "kiv/frame/record_fields.hpp"

namespace kiv::cli::inline catalog {

// `object list`: kind and scope are the accepted words as typed.
inline constexpr uint64_t kDefaultListLimit = 20;
inline constexpr uint64_t kDefaultShowBytes = 65536;

struct ListArgs {
  std::string kind;
  std::string scope = "active";
  std::optional<std::string> cursor;  // the preceding page's next_cursor JSON, verbatim
  uint64_t limit = kDefaultListLimit;
  bool cached = false;
};

struct ObjectShowArgs {
  ObjectKind kind = ObjectKind::Goal;
  std::string reference;
  bool full = false;
  bool cached = false;
  std::optional<uint64_t> entity_revision;
  uint64_t max_bytes = kDefaultShowBytes;
};

ReadResult<ListArgs> read_list_args(const core::args::Matches& list);

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on

namespace kiv::core::codec {
KIV_RECORD(cli::ListArgs);
KIV_RECORD(cli::ObjectShowArgs);
}  // namespace kiv::core::codec
