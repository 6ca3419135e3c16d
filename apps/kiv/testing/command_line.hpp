// Test helpers: parse a `kiv` command line against the whole tree and read the
// chosen top-level command's record, or the record the row of its operation
// reads, as the program does before it calls the handler.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args/parser.hpp"
#include "core/args/record_args.hpp"
#include "kiv/frame/operation_runner.hpp"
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

// The parse results of an accepted line and the row the program runs it with.
struct Routed {
  core::args::Matches root;
  const OperationRunner* runner = nullptr;
};

// Parses `args`, which must be accepted and chosen a row by operation.
inline Routed route_line(std::vector<std::string_view> args) {
  auto parsed = core::args::parse(cli_command(), args);
  if (!parsed) {
    ADD_FAILURE() << ::testing::PrintToString(args) << "\n" << parsed.error().text;
    return {core::args::Matches(cli_command())};
  }
  Routed routed{std::move(*parsed)};
  if (const core::args::Matches* command = routed.root.subcommand())
    routed.runner = operation_runner(*command);
  if (routed.runner == nullptr) ADD_FAILURE() << ::testing::PrintToString(args) << ": no row runs the line";
  return routed;
}

// The record the row of the line `args` reads, which must be `Record`, read
// from the line's parse results as the row's runner reads it.
template <class Record>
Record routed_record(std::vector<std::string_view> args) {
  const Routed routed = route_line(args);
  if (routed.runner == nullptr) return Record{};
  if (routed.runner->record != frame::record_id<Record>) {
    ADD_FAILURE() << ::testing::PrintToString(args) << ": the row reads another record";
    return Record{};
  }
  auto read = read_chosen_args<Record>(*routed.root.subcommand());
  if (!read) {
    ADD_FAILURE() << ::testing::PrintToString(args) << "\n" << read.error().text;
    return Record{};
  }
  return std::move(*read);
}

// The same for the line `kiv TREE ARGS...`.
template <class Record>
Record tree_routed_record(std::string_view tree, std::vector<std::string_view> args) {
  args.insert(args.begin(), tree);
  return routed_record<Record>(std::move(args));
}

// What a test of one command tree's records reads lines with, in one
// directive: `using namespace cli::testing::line_reading;`.
namespace line_reading {
using testing::held;
using testing::kLowerUlid;
using testing::kUlid;
using testing::read_line;
using testing::routed_record;
}  // namespace line_reading

}  // namespace kiv::cli::testing
