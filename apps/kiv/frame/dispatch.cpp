/*
 * Names the command a line chose, builds usage errors, and writes answers to standard output.
 * Parse results form a chain from a command to its chosen subcommand, which the naming functions
 * walk to its end. One output object serves all callers, and its keep setting affects only answers
 * handed over after it is turned on.
 */
#include "kiv/frame/dispatch.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/system_error.hpp"

namespace kiv::cli::frame {

std::string kiv_command(const GlobalOptions& globals) {
  // The text is compared as written, so "./" still prints `--project`.
  if (globals.project == ".") return "kiv";
  return "kiv --project " + core::text::shell_word(globals.project);
}

std::string command_words(const core::args::Matches& command) {
  std::string words;
  for (const auto* m = &command; m != nullptr; m = m->subcommand()) {
    if (!words.empty()) words += ' ';
    words += m->command().name;
  }
  return words;
}

core::Status not_implemented(const core::args::Matches& command) {
  return core::fail(core::Error::unsupported_op(command_words(command)));
}

CommandOutcome run_not_implemented(const GlobalOptions&, const core::args::Matches& command) {
  return not_implemented(command);
}

core::args::ParseError reader_error(std::string_view message) {
  return core::args::usage_error(cli_command(), message);
}

core::args::ParseError missing_field(std::string_view field) {
  return reader_error(std::string("the following required argument was not provided: ") + std::string(field));
}

const core::args::Matches& chosen_command(const core::args::Matches& command) {
  // Without a subcommand the result is `command` itself.
  const core::args::Matches* chosen = &command;
  while (chosen->subcommand() != nullptr) chosen = chosen->subcommand();
  return *chosen;
}

namespace {

class StandardOutput final : public Output {
 public:
  core::Status write(std::string_view text) override {
    while (!text.empty()) {
      // One call may take only part of the text: if 4096 of 10000 bytes go out, the next round
      // writes the remaining 5904.
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0) {
        // A signal came before any byte was written, so the same text is tried again.
        if (errno == EINTR) continue;
        // Parts written in earlier rounds stay printed.
        return core::fail(platform::io_error("standard output", errno));
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void done_with(std::unique_ptr<PrintedAnswer> answer) override {
    // The answer is still owned by the parameter here, so returning frees it.
    if (!keep_) return;
    // Linked before it becomes the head: keeping A, then B, leaves B pointing to A.
    answer->next = kept_;
    kept_ = answer.release();
  }
  bool keep_ = false;

 private:
  // A plain pointer, which no destructor at exit follows.
  static inline PrintedAnswer* kept_ = nullptr;
};

StandardOutput& standard_stream() {
  static StandardOutput out;
  return out;
}

}  // namespace

Output& standard_output() {
  return standard_stream();
}

void keep_printed_answers() {
  standard_stream().keep_ = true;
}

}  // namespace kiv::cli::frame
