// The command lines of both programs, read by the shared argument engine. The input is one
// process's arguments, the program's path first, separated by NUL bytes or line feeds (a
// separator at the very end closes the last argument rather than opening an empty one).
//
// A path whose last name is "kiv-mcp" runs `kiv-mcp`'s whole command line, the listening
// address check included, with an empty standard input and its output captured: a line that
// parses starts serving, and the stdio mode ends at once on an empty input (the HTTP mode would
// need a registry file of projects that exist). It must end with one of the program's own
// statuses, help or version on standard output, and anything else on standard error.
//
// Any other path parses against `kiv`'s command tree. A refusal must carry its text, ending in
// a line break. A line that parses must keep the engine's promises: every value fits its kind and
// bounds, a single-value option holds one value, required arguments are there, and no written
// option's conflicts or missing needs slip through. The chosen command's help renders, and its
// runner reads its record; the runner is given a project path that cannot exist, so that a
// command that acts on a project fails instead of touching this machine.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/help.hpp"
#include "core/args/parser.hpp"
#include "core/args/value_readers.hpp"
#include "fuzz_target.hpp"
#include "kiv-mcp/program/program.hpp"
#include "kiv/root_command.hpp"

namespace args = kiv::core::args;

namespace {

// A directory below a device file cannot exist, so every attempt to open or create it fails.
constexpr std::string_view kNoProject = "/dev/null/kiv-fuzz-project";

std::vector<std::string_view> split_arguments(std::string_view input) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\0' || input[i] == '\n') {
      words.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < input.size()) words.push_back(input.substr(start));
  return words;
}

std::string describe(std::span<const std::string_view> args) {
  std::string out;
  for (auto a : args) {
    out += out.empty() ? "'" : " '";
    out += args::lossy_text(a);
    out += "'";
  }
  return out;
}

// Whether `text` is a value the engine may hand over for a value of this kind and bounds.
bool fits_kind(args::ValueKind kind, std::span<const args::Word> words, uint64_t min, uint64_t max,
               const std::string& text) {
  switch (kind) {
    case args::ValueKind::Flag:
      return false;
    case args::ValueKind::Text:
      return true;
    case args::ValueKind::Path:
      return !text.empty();
    case args::ValueKind::Unsigned:
      return args::read_unsigned(text, min, max).has_value();
    case args::ValueKind::Signed:
      return args::read_signed(text).has_value();
    case args::ValueKind::Ulid: {
      auto read = args::read_ulid(text);
      return read && *read == text;
    }
    case args::ValueKind::Word: {
      const args::Word* word = args::find_word(words, text);
      return word != nullptr && word->name == text;
    }
  }
  return false;
}

void check_command(const args::Matches& m, const std::string& line) {
  const args::Command& command = m.command();
  for (const args::Option& option : command.options) {
    // Built only for a report: the line may be long and the command has many options.
    auto where = [&] { return line + "\n  --" + std::string(option.name); };
    const std::vector<std::string> values = m.texts(option.name);
    if (!m.written(option.name)) {
      KIV_FUZZ_CHECK(values.empty() || (values.size() == 1 && option.default_value &&
                                        values.front() == *option.default_value),
                     where() + ": an unwritten option holds a value that is not its default");
      KIV_FUZZ_CHECK(!option.required || !option.required_unless.empty(),
                     where() + ": required, not written");
      continue;
    }
    if (option.kind == args::ValueKind::Flag) {
      KIV_FUZZ_CHECK(values.empty(), where() + ": a flag holds a value");
    } else {
      KIV_FUZZ_CHECK(option.repeatable ? !values.empty() : values.size() == 1,
                     where() + ": written, but holds " + std::to_string(values.size()) + " values");
    }
    for (const std::string& v : values)
      KIV_FUZZ_CHECK(fits_kind(option.kind, option.words, option.min, option.max, v), where() + " = " + v);
    for (auto other : option.conflicts)
      KIV_FUZZ_CHECK(!m.written(other), where() + ": written with --" + std::string(other));
    for (auto needed : option.needs)
      KIV_FUZZ_CHECK(m.written(needed), where() + ": written without --" + std::string(needed));
  }
  for (const args::Positional& positional : command.positionals) {
    auto where = [&] { return line + "\n  <" + std::string(positional.name) + ">"; };
    const std::vector<std::string> values = m.texts(positional.name);
    KIV_FUZZ_CHECK(!positional.required || !values.empty(), where() + ": required, missing");
    KIV_FUZZ_CHECK(positional.repeatable || values.size() <= 1, where() + ": more than one value");
    for (const std::string& v : values)
      KIV_FUZZ_CHECK(fits_kind(positional.kind, positional.words, positional.min, positional.max, v),
                     where() + " = " + v);
  }
}

int fuzz_kiv_line(std::span<const std::string_view> args, const std::string& line) {
  const args::Command& root = kiv::cli::cli_command();
  auto parsed = args::parse(root, args);
  if (!parsed) {
    KIV_FUZZ_CHECK(parsed.error().text.ends_with('\n'), line + "\n" + parsed.error().text);
    return 0;
  }
  std::vector<const args::Command*> path;
  for (const args::Matches* m = &*parsed; m != nullptr; m = m->subcommand()) {
    check_command(*m, line);
    path.push_back(&m->command());
  }
  for (bool long_form : {false, true}) {
    const std::string help = args::help_text(path, long_form);
    KIV_FUZZ_CHECK(help.ends_with('\n'), line + "\n" + help);
  }
  KIV_FUZZ_CHECK(!args::usage_line(path).empty(), line);

  kiv::cli::Cli cli = kiv::cli::read_cli(*parsed);
  if (cli.command != nullptr) {
    cli.globals.project = std::string(kNoProject);
    auto outcome = kiv::cli::run_command(cli.globals, *cli.command);
    if (!outcome) KIV_FUZZ_CHECK(outcome.error().text.ends_with('\n'), line + "\n" + outcome.error().text);
  }
  return 1;
}

// The descriptors `kiv-mcp` runs with: an empty standard input and memory files for its output,
// and the driver's own three, kept aside meanwhile.
struct ProgramDescriptors {
  int in = -1, out = -1, err = -1;
  int saved[3] = {-1, -1, -1};
};
ProgramDescriptors g_fds;

void take_descriptors() {
  const int mine[3] = {g_fds.in, g_fds.out, g_fds.err};
  for (int fd = 0; fd < 3; ++fd) KIV_FUZZ_CHECK(::dup2(mine[fd], fd) == fd, "dup2 failed");
}

void give_back_descriptors() {
  for (int fd = 0; fd < 3; ++fd) ::dup2(g_fds.saved[fd], fd);
}

// Async-signal-safe: a sanitizer calls it after writing its report to the program's standard error.
void give_back_and_pass_on() {
  give_back_descriptors();
  char chunk[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(g_fds.err, chunk, sizeof chunk, at)) > 0; at += n) {
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, chunk, static_cast<size_t>(n));
  }
}

int fuzz_mcp_line(std::span<const std::string_view> argv, const std::string& line) {
  if (g_fds.in < 0) {
    g_fds.in = kiv::fuzz::memory_file("kiv-mcp-stdin");
    g_fds.out = kiv::fuzz::memory_file("kiv-mcp-stdout");
    g_fds.err = kiv::fuzz::memory_file("kiv-mcp-stderr");
    for (int fd = 0; fd < 3; ++fd) {
      g_fds.saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      KIV_FUZZ_CHECK(g_fds.saved[fd] >= 0, "cannot keep a standard descriptor aside");
    }
  }
  kiv::fuzz::empty_memory_file(g_fds.out);
  kiv::fuzz::empty_memory_file(g_fds.err);
  // The HTTP mode blocks the signals it waits for; this thread's mask is the driver's again after.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  kiv::fuzz::set_output_restorer(give_back_and_pass_on);
  take_descriptors();
  const int status = kiv::mcp::program::run_program(argv);
  give_back_descriptors();
  kiv::fuzz::set_output_restorer(nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  const std::string out = kiv::fuzz::read_memory_file(g_fds.out);
  const std::string err = kiv::fuzz::read_memory_file(g_fds.err);
  const std::string said =
      line + "\nexit status " + std::to_string(status) + "\nstdout: " + out + "\nstderr: " + err;
  switch (status) {
    case 0:  // help or version
      KIV_FUZZ_CHECK(out.ends_with('\n') && err.empty(), said);
      return 1;
    case 1:
    case 2:
      KIV_FUZZ_CHECK(out.empty() && err.ends_with('\n'), said);
      return 0;
    default:
      KIV_FUZZ_CHECK(false, said);
      return 0;  // not reached: the check stops the run
  }
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> argv = split_arguments(kiv::fuzz::as_text(data, size));
  const std::string line = describe(argv);
  const std::string_view program = argv.empty() ? std::string_view() : argv.front();
  const bool mcp = program == "kiv-mcp" || program.ends_with("/kiv-mcp");
  const std::span<const std::string_view> args =
      argv.empty() ? std::span<const std::string_view>() : std::span(argv).subspan(1);
  return mcp ? fuzz_mcp_line(argv, line) : fuzz_kiv_line(args, line);
}
