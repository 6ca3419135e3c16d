#include "kiv/entry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/args/help.hpp"
#include "core/args/parser.hpp"
#include "core/args/value_readers.hpp"
#include "core/error_report.hpp"
#include "core/secrets/classifier.hpp"
#include "core/text.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Writes all of `text`; on failure returns the platform's error number.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A text for the terminal: line feeds and tabs stay, every other control
// character (an escape sequence's start among them) is written as \u00XX and
// every byte that is not UTF-8 as \xXX, so an echoed argument can neither
// steer the terminal nor hide what it held.
std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t c = core::text::decode_utf8(text, i, &n);
    if (c == 0xFFFD && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (core::text::is_control(c) && c != '\n' && c != '\t') {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

// Every text of a JSON value as valid UTF-8, an invalid byte replaced by
// U+FFFD: the report is then valid JSON whatever an argument held.
void make_valid_utf8(core::Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!core::text::is_valid_utf8(text)) value = core::text::lossy_utf8(text);
  } else if (value.is_structured()) {
    for (core::Json& member : value) make_valid_utf8(member);
  }
}

// The report of an error on stderr: one compact JSON line, or "CODE: message" and the details text.
void report(const core::Error& error, bool json) {
  core::ErrorReport rendered = core::render_report(error);
  std::string line;
  if (json) {
    rendered.message = core::text::lossy_utf8(rendered.message);
    if (rendered.details) make_valid_utf8(*rendered.details);
    line = core::codec::to_text(rendered);
  } else {
    line =
        terminal_text(rendered.code + ": " + rendered.message + core::render_details_text(rendered.details));
  }
  line += '\n';
  write_all(STDERR_FILENO, line);  // nothing is left to tell about a failed write to stderr
}

bool any_argument_secret(std::span<const std::string_view> args) {
  for (auto arg : args) {
    if (core::secrets::contains_secret(core::args::lossy_text(arg))) return true;
  }
  return false;
}

// "--json" among the raw arguments after the program's path, before the first "--".
bool json_before_double_dash(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--json") return true;
  }
  return false;
}

int report_usage_failure(const core::args::ParseError& failure, std::span<const std::string_view> args) {
  if (!failure.is_display_request() && json_before_double_dash(args)) {
    report(core::Error::invalid_input(std::string(core::text::trim(failure.text))), true);
    return kExitUsage;
  }
  if (failure.is_display_request()) {
    write_all(STDOUT_FILENO, failure.text);
    return kExitSuccess;
  }
  write_all(STDERR_FILENO, terminal_text(failure.text));
  return kExitUsage;
}

}  // namespace

int run_entry(std::span<const std::string_view> args) {
  if (any_argument_secret(args)) {
    // Always JSON, and the refused argument is never echoed.
    report(core::Error::rule_violation("sensitive command arguments are not accepted"), true);
    return kExitFailure;
  }

  const core::args::Command& root = cli_command();
  auto parsed = core::args::parse(root, args.empty() ? args : args.subspan(1));
  if (!parsed) return report_usage_failure(parsed.error(), args);
  const Cli cli = read_cli(*parsed);

  if (!cli.external.empty()) {
    std::string words;
    for (const auto& w : cli.external) {
      if (!words.empty()) words += ' ';
      words += core::args::lossy_text(w);
    }
    report(core::Error::unsupported_op(std::move(words)), cli.globals.json);
    return kExitFailure;
  }

  if (cli.command == nullptr) {
    const core::args::Command* path[] = {&root};
    if (int err = write_all(STDOUT_FILENO, core::args::help_text(path, false)); err != 0) {
      report(core::Error::io(std::strerror(err)), cli.globals.json);
      return kExitFailure;
    }
    return kExitSuccess;
  }

  const CommandOutcome outcome = run_command(cli.globals, *cli.command);
  if (!outcome) return report_usage_failure(outcome.error(), args);
  if (!*outcome) {
    report(outcome->error(), cli.globals.json);
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace kiv::cli
