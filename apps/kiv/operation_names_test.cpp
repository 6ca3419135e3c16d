// The command tree offers exactly the operations the shared table declares
// with command words, and under those words; each command runs the row of its
// operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/args/record_args.hpp"
#include "core/codec/published_form.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/root_command.hpp"
#include "runtime/operations/operation_handlers.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::cli {
namespace {

void collect_leaves(const core::args::Command& command, const std::string& words,
                    std::set<std::string>& out) {
  if (command.subcommands.empty()) {
    out.insert(words);
    return;
  }
  for (const core::args::Command& sub : command.subcommands)
    collect_leaves(sub, words.empty() ? std::string(sub.name) : words + " " + std::string(sub.name), out);
}

TEST(OperationNames, TheCommandTreeIsTheTableOfOperations) {
  std::set<std::string> tree;
  for (const core::args::Command& top : cli_command().subcommands)
    collect_leaves(top, std::string(top.name), tree);
  std::set<std::string> declared;
  for (const auto& row : runtime::operations::kOperations)
    if (!row.command.empty()) declared.insert(std::string(row.command));
  std::vector<std::string> undeclared, absent;
  std::ranges::set_difference(tree, declared, std::back_inserter(undeclared));
  std::ranges::set_difference(declared, tree, std::back_inserter(absent));
  EXPECT_EQ(undeclared, std::vector<std::string>{}) << "commands the table does not declare";
  EXPECT_EQ(absent, std::vector<std::string>{}) << "declared commands the tree does not offer";
}

struct Leaf {
  std::string words;
  const core::args::Command* command;
  std::vector<const core::args::Command*> above;  // the commands on the way down to it, the tree's first
};

void collect_leaf_commands(const core::args::Command& command, const std::string& words,
                           std::vector<Leaf>& out, std::vector<const core::args::Command*> above = {}) {
  if (command.subcommands.empty()) {
    out.push_back({words, &command, std::move(above)});
    return;
  }
  above.push_back(&command);
  for (const core::args::Command& sub : command.subcommands)
    collect_leaf_commands(sub, words + " " + std::string(sub.name), out, above);
}

std::string_view top_word(std::string_view words) {
  return words.substr(0, words.find(' '));
}

core::Json sample_value(core::args::ValueKind kind, std::span<const core::args::Word> words) {
  using core::args::ValueKind;
  switch (kind) {
    case ValueKind::Flag:
      return true;
    case ValueKind::Unsigned:
      return uint64_t{1};
    case ValueKind::Signed:
      return int64_t{1};
    case ValueKind::Ulid:
      return "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    case ValueKind::Word:
      return std::string(words.front().name);
    default:
      return "x";
  }
}

// The values a line writing every option and positional of `command` gives
// its record, in the form the runner reads (`core::args::matches_to_json`).
void add_every_value_of(const core::args::Command& command, core::Json& values) {
  for (const core::args::Option& option : command.options) {
    if (option.global) continue;
    core::Json value =
        option.sets.empty() ? sample_value(option.kind, option.words) : core::Json(std::string(option.sets));
    values[core::args::member_name(option)] =
        option.repeatable ? core::Json::array({std::move(value)}) : std::move(value);
  }
  for (const core::args::Positional& positional : command.positionals) {
    std::string name(positional.name);
    std::ranges::replace(name, '-', '_');
    core::Json value = sample_value(positional.kind, positional.words);
    values[name] = positional.repeatable ? core::Json::array({std::move(value)}) : std::move(value);
  }
}

// The same for the leaf's line, the options of the commands above it
// included, as the runner reads them (`core::args::chosen_to_json`).
core::Json every_value_of(const Leaf& leaf) {
  core::Json values = core::Json::object();
  for (const core::args::Command* command : leaf.above) add_every_value_of(*command, values);
  add_every_value_of(*leaf.command, values);
  return values;
}

// Every command of a tree keyed by operation runs the row of its operation,
// and that row reads the record the command's grammar fills: a row filed
// under another operation, or one whose record does not take the command's
// options, is caught here. Rows that share a record are told apart by their
// operation alone.
TEST(OperationNames, EveryCommandRunsTheRowOfItsOperation) {
  std::vector<Leaf> leaves;
  for (const core::args::Command& top : cli_command().subcommands)
    collect_leaf_commands(top, std::string(top.name), leaves);
  std::vector<std::pair<const OperationRunner*, const Leaf*>> rows;
  for (const Leaf& leaf : leaves) {
    SCOPED_TRACE(leaf.words);
    const auto operation = runtime::operations::operation_of_command(leaf.words);
    ASSERT_TRUE(operation.has_value());
    const OperationRunner* runner = operation_runner(*operation);
    ASSERT_NE(runner, nullptr) << "no row runs the command";
    EXPECT_EQ(runner->operation, *operation);
    ASSERT_NE(runner->run, nullptr);
    const core::Status read = runner->reads(every_value_of(leaf));
    EXPECT_TRUE(read.has_value()) << read.error().display();
    rows.emplace_back(runner, &leaf);
  }
  // Swapping the records of two rows of one tree makes the check above fail:
  // one of the two records does not read the other command's values. These
  // pairs have records of one layout, told apart by their types alone.
  const std::set<std::pair<std::string, std::string>> same_layout = {
      {"source list", "source scan"},
      {"source relocate-status", "source relocate-recover"},
      {"runtime check", "runtime restore-preview"},
      {"execution show", "execution inspect"},
      {"execution show", "execution worker"},
      {"execution inspect", "execution worker"},
      {"workspace credential status", "workspace credential clear"},
      {"workspace credential status", "workspace verify-index"},
      {"workspace credential clear", "workspace verify-index"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = i + 1; j < rows.size(); ++j) {
      const auto& [a, a_leaf] = rows[i];
      const auto& [b, b_leaf] = rows[j];
      if (a->record == b->record || top_word(a_leaf->words) != top_word(b_leaf->words)) continue;
      const bool a_reads_b = a->reads(every_value_of(*b_leaf)).has_value();
      const bool b_reads_a = b->reads(every_value_of(*a_leaf)).has_value();
      EXPECT_EQ(a_reads_b && b_reads_a, same_layout.contains({a_leaf->words, b_leaf->words}))
          << a_leaf->words << " and " << b_leaf->words;
    }
  }
}

// The members only a tool gives of the record an operation's command reads, as its layout says.
template <runtime::operations::Operation Op>
std::span<const std::string_view> tool_only_members() {
  if constexpr (requires { typename runtime::operations::OperationInput<Op>::type; })
    return core::codec::published_form<runtime::operations::InputOf<Op>>().tool_only;
  else
    return {};
}

std::span<const std::string_view> tool_only_members(runtime::operations::Operation operation) {
  switch (operation) {
#define KIV_TOOL_ONLY_OF(id, command, tool) \
  case runtime::operations::Operation::id:  \
    return tool_only_members<runtime::operations::Operation::id>();
    KIV_OPERATIONS(KIV_TOOL_ONLY_OF)
#undef KIV_TOOL_ONLY_OF
  }
  return {};
}

// No option or positional of a command fills a member its record leaves to the tool, so the command line
// leaves each such member at its default.
TEST(OperationNames, NoCommandFillsAMemberOnlyTheToolGives) {
  std::vector<Leaf> leaves;
  for (const core::args::Command& top : cli_command().subcommands)
    collect_leaf_commands(top, std::string(top.name), leaves);
  for (const Leaf& leaf : leaves) {
    SCOPED_TRACE(leaf.words);
    const auto operation = runtime::operations::operation_of_command(leaf.words);
    ASSERT_TRUE(operation.has_value());
    const core::Json values = every_value_of(leaf);
    for (std::string_view key : tool_only_members(*operation))
      EXPECT_FALSE(values.contains(std::string(key))) << key;
  }
}

// The row of every command whose operation has a handler in the runtime calls
// that one (for an operation both programs offer, the one the tools' rows call
// too), and records it.
TEST(OperationNames, EveryCommandRunsItsDeclaredHandler) {
  for (const auto& row : runtime::operations::kOperations) {
    if (row.command.empty()) continue;
    SCOPED_TRACE(row.command);
    const runtime::operations::HandlerId declared = runtime::operations::declared_handler(row.id);
    const OperationRunner* runner = operation_runner(row.id);
    if (declared == nullptr) {
      EXPECT_TRUE(runner == nullptr || runner->handler == nullptr) << "a row calls a handler none declares";
      continue;
    }
    ASSERT_NE(runner, nullptr) << "no row runs the operation's handler";
    EXPECT_EQ(runner->handler, declared);
  }
}

}  // namespace
}  // namespace kiv::cli
