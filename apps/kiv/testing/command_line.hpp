// Test helpers: parse a `kiv` command line against the whole tree and read the
// chosen top-level command's record.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli::testing {

inline constexpr std::string_view kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline constexpr std::string_view kLowerUlid = "01arz3ndektsv4rrffq69g5fav";

// Parses `args` (the words after the program's path) against the whole tree.
inline std::expected<core::args::Matches, core::args::ParseError> parse_line(
    std::vector<std::string_view> args) {
  return core::args::parse(cli_command(), args);
}

// Keeps the parse results alive while a test looks at the record.
template <class Record>
struct Read {
  core::args::Matches root;
  Record record;
};

// Parses `args` (the words after the program's path), which must be accepted,
// and reads the top-level command's record with `reader`, which must succeed.
template <class Reader>
auto read_line(Reader reader, std::vector<std::string_view> args) {
  auto parsed = core::args::parse(cli_command(), args);
  if (!parsed) ADD_FAILURE() << ::testing::PrintToString(args) << "\n" << parsed.error().text;
  core::args::Matches root = parsed ? std::move(*parsed) : core::args::Matches(cli_command());
  using Record = typename decltype(reader(root))::value_type;
  Record record{};
  if (const core::args::Matches* command = root.subcommand()) {
    auto read = reader(*command);
    if (read) {
      record = std::move(*read);
    } else {
      ADD_FAILURE() << read.error().text;
    }
  }
  return Read<Record>{std::move(root), std::move(record)};
}

// The record `reader` reads from the line `kiv TREE ARGS...`, which must be
// accepted and read; a test failure and an empty record otherwise.
template <class Reader>
auto tree_record(Reader reader, std::string_view tree, std::vector<std::string_view> args) {
  args.insert(args.begin(), tree);
  return read_line(reader, std::move(args)).record;
}

// The alternative held by a variant record; a test failure when it holds another.
template <class T, class Variant>
const T& held(const Variant& record) {
  static const T empty{};
  const T* value = std::get_if<T>(&record);
  if (value == nullptr) {
    ADD_FAILURE() << "the record holds another alternative (index " << record.index() << ")";
    return empty;
  }
  return *value;
}

// What a test of one command tree's records reads lines with, in one
// directive: `using namespace cli::testing::line_reading;`.
namespace line_reading {
using testing::held;
using testing::kLowerUlid;
using testing::kUlid;
using testing::read_line;
}  // namespace line_reading

}  // namespace kiv::cli::testing
