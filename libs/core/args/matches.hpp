// The parse results of one command of a command line: the values of its
// options and positionals, already checked against their kinds, and the
// chosen subcommand's results below it. Record readers turn these into the
// plain records that handlers take.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"

namespace kiv::core::args {

// One checked value: the text as read (a Word's name, a ULID in upper case)
// and, for Unsigned values, its number; for Signed values, `integer`.
struct Value {
  std::string text;
  uint64_t number = 0;
  int64_t integer = 0;
};

struct OptionMatch {
  const Option* spec = nullptr;
  std::vector<Value> values;  // the default alone when not written
  bool written = false;       // written on the command line (not a default)
};

class Matches {
 public:
  explicit Matches(const Command& command);

  const Command& command() const { return *command_; }

  // Whether the option was written on the command line.
  bool written(std::string_view option) const;
  // A flag's state.
  bool flag(std::string_view option) const;
  // The value of a single-value option or positional: written, else its default, else absent.
  std::optional<std::string_view> text(std::string_view name) const;
  std::optional<uint64_t> number(std::string_view name) const;
  std::optional<int64_t> integer(std::string_view name) const;
  // Every value of a repeatable option or positional, in command-line order.
  std::vector<std::string> texts(std::string_view name) const;

  // Every option of the command with its values, in table order.
  std::span<const OptionMatch> option_matches() const { return options_; }
  // The values of the positional at `index` of the command's table.
  const std::vector<Value>& positional_values(size_t index) const { return positionals_[index]; }
  // The chosen subcommand, if any.
  const Matches* subcommand() const { return subcommand_.get(); }
  // The words of an external command: its first word, then every later word unchanged.
  const std::vector<std::string>& external() const { return external_; }

  // Used by the parser.
  OptionMatch* option_match(std::string_view name);
  std::vector<Value>& positional_values(size_t index) { return positionals_[index]; }
  Matches& start_subcommand(const Command& command);
  void set_external(std::vector<std::string> words) { external_ = std::move(words); }

 private:
  const OptionMatch* find_option(std::string_view name) const;
  const std::vector<Value>* find_values(std::string_view name) const;

  const Command* command_;
  std::vector<OptionMatch> options_;             // parallel to command().options
  std::vector<std::vector<Value>> positionals_;  // parallel to command().positionals
  std::unique_ptr<Matches> subcommand_;
  std::vector<std::string> external_;
};

}  // namespace kiv::core::args
