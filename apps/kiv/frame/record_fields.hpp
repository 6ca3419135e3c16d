// Reading the values of one command's parse results into the fields of its
// record, and the reader errors that arise when the parse results do not match
// the grammar (after a successful parse none of them can). Shared by the record
// readers of every command tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "core/args/parser.hpp"
#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::frame {

template <class T>
using ReadResult = std::expected<T, core::args::ParseError>;

std::optional<std::string> optional_text(const core::args::Matches& m, std::string_view name);
std::optional<uint64_t> optional_number(const core::args::Matches& m, std::string_view name);

// A value that the grammar always supplies (required, or with a default);
// absent, it is reported as the missing field `field`.
ReadResult<std::string> required_text(const core::args::Matches& m, std::string_view name,
                                      std::string_view field);
ReadResult<uint64_t> required_number(const core::args::Matches& m, std::string_view name,
                                     std::string_view field);

// One option list made of several fragments, in order: a command's own
// options followed by a shared group such as a paging window.
template <size_t N, size_t M>
constexpr std::array<core::args::Option, N + M> join_options(const core::args::Option (&first)[N],
                                                             const core::args::Option (&second)[M]) {
  std::array<core::args::Option, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = first[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = second[i];
  return out;
}

// The runner of a command whose handler is not built yet: its record is read
// (a reader error is a usage error), then the command is refused as not
// implemented.
template <auto read_record>
CommandOutcome run_after_reading(const GlobalOptions&, const core::args::Matches& command) {
  auto record = read_record(command);
  if (!record) return std::unexpected(std::move(record).error());
  return not_implemented(command);
}

}  // namespace kiv::cli::frame
