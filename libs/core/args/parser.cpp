/*
 * Reads process arguments against a command tree in one pass and then checks each command on the
 * chosen path. run sorts an argument into the double dash, a long option, a short option or a
 * word; a word may open a subcommand, which pushes a frame, or fill a positional of the innermost
 * one. Values go straight into the Matches of the frame that declares them. Once the arguments are
 * used up, finish goes through the frames from the root down, checks relations and required
 * entries, and fills in defaults. Help and version requests travel the same route as errors and
 * end the parse.
 */
#include "core/args/parser.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/args/help.hpp"
#include "core/args/value_readers.hpp"
#include "core/text.hpp"

namespace kiv::core::args {
namespace {

// Arguments are bytes; what the parser echoes is always valid UTF-8.
std::string shown(std::string_view raw) {
  return lossy_text(raw);
}

// Only the first two characters count, so "-5" and "-5x" both pass and are left to the value
// reader, while "-" and "-x" do not.
bool looks_like_negative_number(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

std::string render_error(CommandPath path, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_line(path));
}

struct Frame {
  const Command* command;
  // Points at root_ or at a child owned by the parent frame's Matches, so frames own nothing.
  Matches* matches;
  size_t next_positional = 0;
  bool had_arguments = false;  // anything at all followed this command's word
};

class Parser {
 public:
  // The first frame points at the root_ member, so a Parser must stay where it was built. That
  // frame also keeps frames_ from ever being empty, which path() and the calls to back() rely on.
  Parser(const Command& root, std::span<const std::string_view> args) : args_(args), root_(root) {
    frames_.push_back({&root, &root_});
  }

  std::expected<Matches, ParseError> run() {
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      // Set before the argument is handled, so a subcommand's word counts for its parent and not
      // for the frame it opens.
      frames_.back().had_arguments = true;
      std::optional<ParseError> failure;
      // Just the first "--" is a separator; after it the mark stays set, and even another "--"
      // goes to word() as plain text.
      if (!after_double_dash_ && arg == "--") {
        after_double_dash_ = true;
      } else if (!after_double_dash_ && arg.size() > 2 && arg.starts_with("--")) {
        failure = long_option(i);
      } else if (!after_double_dash_ && arg.size() > 1 && arg[0] == '-' && !looks_like_word_value(arg)) {
        failure = short_option(arg);
      } else {
        bool stop = false;
        failure = word(i, stop);
        // An external command has taken the rest of the arguments, yet finish below still runs for
        // the frames.
        if (stop) break;
      }
      if (failure) return std::unexpected(std::move(*failure));
    }
    for (size_t depth = 0; depth < frames_.size(); ++depth) {
      if (auto failure = finish(depth)) return std::unexpected(std::move(*failure));
    }
    // root_ is moved out, so run can be called just once per Parser; the frames still point at the
    // emptied member.
    return std::move(root_);
  }

 private:
  std::vector<const Command*> path(size_t depth) const {
    std::vector<const Command*> out;
    for (size_t i = 0; i <= depth; ++i) out.push_back(frames_[i].command);
    return out;
  }
  std::vector<const Command*> path() const { return path(frames_.size() - 1); }

  ParseError error(ParseErrorKind kind, std::string_view message, size_t depth) const {
    return {kind, render_error(path(depth), message)};
  }
  ParseError error(ParseErrorKind kind, std::string_view message) const {
    return error(kind, message, frames_.size() - 1);
  }

  // A single "-" and a negative number in positional place are words; a
  // negative number never names an option here.
  bool looks_like_word_value(std::string_view arg) const { return looks_like_negative_number(arg); }

  std::optional<ParseError> short_option(std::string_view arg) {
    if (arg == "-h") return ParseError{ParseErrorKind::DisplayHelp, help_text(path(), false)};
    const Command& command = *frames_.back().command;
    // Without a version text, -V falls through and is reported as unexpected.
    if (arg == "-V" && !command.version.empty()) return version();
    return error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown(arg)));
  }

  ParseError version() const {
    return {ParseErrorKind::DisplayVersion,
            fmt::format("{} {}\n", root_.command().name, frames_.back().command->version)};
  }

  std::optional<ParseError> long_option(size_t& i) {
    const std::string_view arg = args_[i];
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits, so "--set=a=b" gives the name set and the value a=b, and "--set="
    // gives an empty value, which is not the same as none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help") return ParseError{ParseErrorKind::DisplayHelp, help_text(path(), true)};
    if (name == "version" && !frames_.back().command->version.empty()) return version();

    const Option* spec = nullptr;
    OptionMatch* match = nullptr;
    // The search runs from the innermost command outwards, so a nearer option hides a global one
    // of the same name. Above the innermost frame only global options count.
    for (size_t depth = frames_.size(); depth-- > 0 && spec == nullptr;) {
      const bool own = depth + 1 == frames_.size();
      for (const auto& option : frames_[depth].command->options) {
        // The alias check skips options without one; otherwise "--=x", with its empty name, would
        // match them.
        if ((own || option.global) &&
            (option.name == name || (!option.alias.empty() && option.alias == name))) {
          spec = &option;
          // The value is recorded with the command that declares the option, so a global option
          // written after a subcommand still lands in its ancestor's matches.
          match = frames_[depth].matches->option_match(option.name);
          break;
        }
      }
    }
    if (spec == nullptr) {
      return error(ParseErrorKind::UnknownArgument,
                   fmt::format("unexpected argument '{}' found", shown(arg)));
    }
    if (spec->kind == ValueKind::Flag) {
      if (inline_value) {
        return error(ParseErrorKind::UnexpectedValue,
                     fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 shown(*inline_value), option_display(*spec)));
      }
      if (match->written && !spec->repeatable) return repeated(*spec);
      match->written = true;
      return std::nullopt;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next argument serves as the value unless it is "--" or looks like an option; "-" and
      // "-5" pass. "--limit --all" therefore fails, and the tip offers "--limit=--all".
      const bool has_next = i + 1 < args_.size();
      const std::string_view next = has_next ? args_[i + 1] : std::string_view();
      if (!has_next || next == "--" ||
          (next.size() > 1 && next[0] == '-' && !looks_like_negative_number(next))) {
        std::string message =
            fmt::format("a value is required for '{}' but none was supplied", option_display(*spec));
        if (has_next && next != "--") {
          message += fmt::format("\n\n  tip: to pass '{}' as a value, use '--{}={}'", shown(next), spec->name,
                                 shown(next));
        }
        return error(ParseErrorKind::MissingValue, message);
      }
      value = next;
      // i is the caller's index, so moving it on keeps run from reading the value again as an
      // argument.
      ++i;
    }
    if (match->written && !spec->repeatable) return repeated(*spec);
    auto read = read_value(spec->kind, value, spec->min, spec->max, spec->words, option_display(*spec));
    if (!read) return std::move(read).error();
    match->written = true;
    match->values.push_back(std::move(*read));
    return std::nullopt;
  }

  ParseError repeated(const Option& spec) const {
    return error(ParseErrorKind::RepeatedOption,
                 fmt::format("the argument '{}' cannot be used multiple times", option_display(spec)));
  }

  std::expected<Value, ParseError> read_value(ValueKind kind, std::string_view raw, uint64_t min,
                                              uint64_t max, std::span<const Word> words,
                                              const std::string& display) const {
    auto invalid = [&](std::string_view reason) {
      return std::unexpected(
          error(ParseErrorKind::InvalidValue,
                fmt::format("invalid value '{}' for '{}': {}", shown(raw), display, reason)));
    };
    switch (kind) {
      case ValueKind::Flag:
      case ValueKind::Text:
        return Value{std::string(raw), 0};
      case ValueKind::Path:
        // An empty path gets the same error as an absent value, whereas Text above keeps it.
        if (raw.empty()) {
          return std::unexpected(
              error(ParseErrorKind::MissingValue,
                    fmt::format("a value is required for '{}' but none was supplied", display)));
        }
        return Value{std::string(raw), 0};
      case ValueKind::Unsigned: {
        auto number = read_unsigned(raw, min, max);
        if (!number) return invalid(number.error());
        return Value{std::string(raw), *number};
      }
      case ValueKind::Signed: {
        auto integer = read_signed(raw);
        if (!integer) return invalid(integer.error());
        return Value{std::string(raw), 0, *integer};
      }
      case ValueKind::Ulid: {
        auto ulid = read_ulid(raw);
        if (!ulid) return invalid(ulid.error());
        return Value{std::move(*ulid), 0};
      }
      case ValueKind::Word: {
        const Word* word = text::is_valid_utf8(raw) ? find_word(words, raw) : nullptr;
        if (word == nullptr) {
          return std::unexpected(error(ParseErrorKind::InvalidValue,
                                       fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                                                   shown(raw), display, possible_values(words))));
        }
        // Storing the name rather than the input means that later code need not know the aliases.
        return Value{std::string(word->name), 0};
      }
    }
    return Value{std::string(raw), 0};
  }

  std::optional<ParseError> word(size_t i, bool& stop) {
    const std::string_view arg = args_[i];
    Frame& frame = frames_.back();
    const Command& command = *frame.command;
    // Subcommand names count only before "--" and while next_positional is still 0. The order
    // below decides: a subcommand from the table, then help, then an external command; a word that
    // is none of these is an error unless the command takes positionals.
    if (!after_double_dash_ && (!command.subcommands.empty() || command.subcommand_required) &&
        frame.next_positional == 0) {
      for (const auto& sub : command.subcommands) {
        if (sub.name == arg) {
          Matches& child = frame.matches->start_subcommand(sub);
          // push_back may move the frames, so the frame reference must not be used after it.
          frames_.push_back({&sub, &child});
          return std::nullopt;
        }
      }
      if (arg == "help") return help_subcommand(i);
      if (command.external_subcommands) {
        std::vector<std::string> words;
        // Options are copied from here on too: in "foo --bar -h" all three words are kept and none
        // is parsed.
        for (size_t k = i; k < args_.size(); ++k) words.emplace_back(args_[k]);
        frame.matches->set_external(std::move(words));
        stop = true;
        return std::nullopt;
      }
      if (command.positionals.empty()) {
        return error(ParseErrorKind::UnknownSubcommand,
                     fmt::format("unrecognized subcommand '{}'", shown(arg)));
      }
    }
    if (frame.next_positional >= command.positionals.size()) {
      return error(ParseErrorKind::UnknownArgument,
                   fmt::format("unexpected argument '{}' found", shown(arg)));
    }
    const Positional& positional = command.positionals[frame.next_positional];
    if (positional.after_double_dash && !after_double_dash_) {
      return error(ParseErrorKind::UnknownArgument,
                   fmt::format("unexpected argument '{}' found", shown(arg)));
    }
    auto read = read_value(positional.kind, arg, positional.min, positional.max, positional.words,
                           positional_display(positional));
    if (!read) return std::move(read).error();
    frame.matches->positional_values(frame.next_positional).push_back(std::move(*read));
    // Staying put on a repeatable positional sends the next word that gets here to the same list.
    if (!positional.repeatable) ++frame.next_positional;
    return std::nullopt;
  }

  // `help [COMMAND]...` names a command below the current one.
  ParseError help_subcommand(size_t i) const {
    // With kiv as the current command, "help work show" extends the path to work and then show; an
    // unknown name is reported with the usage of the deepest command found.
    std::vector<const Command*> target = path();
    for (size_t k = i + 1; k < args_.size(); ++k) {
      const std::string_view name = args_[k];
      if (name.starts_with("-")) continue;
      const Command* found = nullptr;
      for (const auto& sub : target.back()->subcommands) {
        if (sub.name == name) found = &sub;
      }
      if (found == nullptr) {
        return {ParseErrorKind::UnknownSubcommand,
                render_error(target, fmt::format("unrecognized subcommand '{}'", shown(name)))};
      }
      target.push_back(found);
    }
    return {ParseErrorKind::DisplayHelp, help_text(target, true)};
  }

  std::optional<ParseError> finish(size_t depth) {
    const Frame& frame = frames_[depth];
    const Command& command = *frame.command;
    Matches& matches = *frame.matches;
    const bool leaf = depth + 1 == frames_.size();

    // Only the innermost command can lack a subcommand. With nothing after its word it shows its
    // short help; with options but no subcommand it reports an error that lists the visible names,
    // such as "list, show, help".
    if (leaf && command.subcommand_required && matches.external().empty()) {
      if (!frame.had_arguments) {
        return ParseError{ParseErrorKind::DisplayHelpOnBareCommand, help_text(path(depth), false)};
      }
      std::string names;
      for (const auto& sub : command.subcommands) {
        if (!sub.hidden) names += fmt::format("{}, ", sub.name);
      }
      names += "help";
      std::string full;
      for (const Command* c : path(depth)) full += (full.empty() ? "" : " ") + std::string(c->name);
      return error(ParseErrorKind::MissingSubcommand,
                   fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                               full, names),
                   depth);
    }

    for (const auto& option : command.options) {
      // Relations look at the options of this command alone; a name that is not in its table
      // counts as not written.
      if (!matches.written(option.name)) continue;
      for (auto other : option.conflicts) {
        if (matches.written(other)) {
          const Option* other_spec = find_spec(command, other);
          return error(ParseErrorKind::ArgumentConflict,
                       fmt::format("the argument '{}' cannot be used with '{}'", option_display(option),
                                   other_spec ? option_display(*other_spec) : fmt::format("--{}", other)),
                       depth);
        }
      }
    }

    std::vector<std::string> missing;
    auto add_missing = [&](std::string text) {
      // Two written options may need the same third one, which is then listed once.
      for (const auto& m : missing) {
        if (m == text) return;
      }
      missing.push_back(std::move(text));
    };
    for (const auto& option : command.options) {
      const bool is_written = matches.written(option.name);
      if (is_written) {
        for (auto needed : option.needs) {
          if (!matches.written(needed)) {
            const Option* needed_spec = find_spec(command, needed);
            add_missing(needed_spec ? option_display(*needed_spec) : fmt::format("--{}", needed));
          }
        }
        continue;
      }
      bool required = option.required;
      // A filled required_unless replaces the plain required setting, and required_when is applied
      // last and wins: with unless a, when b, and both written, the option is required.
      if (!option.required_unless.empty()) {
        required = true;
        for (auto other : option.required_unless) {
          if (matches.written(other)) required = false;
        }
      }
      for (auto other : option.required_when) {
        if (matches.written(other)) required = true;
      }
      if (required) add_missing(option_display(option));
    }
    for (size_t k = 0; k < command.positionals.size(); ++k) {
      const auto& positional = command.positionals[k];
      if (positional.required && matches.positional_values(k).empty())
        add_missing(positional_display(positional));
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& m : missing) message += "\n  " + m;
      return error(ParseErrorKind::MissingRequired, message, depth);
    }

    // Defaults come last, after the checks, and skip written options, so a repeatable option holds
    // either its written values or the default, not both.
    for (const auto& option : command.options) {
      if (!option.default_value) continue;
      OptionMatch* match = matches.option_match(option.name);
      if (match->written) continue;
      uint64_t number = 0;
      int64_t integer = 0;
      if (option.kind == ValueKind::Unsigned) {
        number = read_unsigned(*option.default_value, 0, UINT64_MAX).value_or(0);
      } else if (option.kind == ValueKind::Signed) {
        integer = read_signed(*option.default_value).value_or(0);
      }
      // A default does not pass through read_value, so its text is stored just as the table has
      // it.
      match->values.push_back(Value{std::string(*option.default_value), number, integer});
    }
    return std::nullopt;
  }

  static const Option* find_spec(const Command& command, std::string_view name) {
    for (const auto& option : command.options) {
      if (option.name == name) return &option;
    }
    return nullptr;
  }

  std::span<const std::string_view> args_;
  Matches root_;
  std::vector<Frame> frames_;
  bool after_double_dash_ = false;
};

}  // namespace

std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string_view> args) {
  // The Parser is a temporary, and the results hold their own copies of the argument texts, so
  // they do not depend on args once this returns.
  return Parser(root, args).run();
}

ParseError usage_error(const Command& root, std::string_view message) {
  const Command* path[] = {&root};
  // The path holds the root alone, so the usage line names the root even if the message concerns a
  // subcommand.
  return {ParseErrorKind::MissingRequired, render_error(path, message)};
}

}  // namespace kiv::core::args
