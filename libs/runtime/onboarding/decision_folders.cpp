/*
 * Judges by name and first lines whether Markdown files look like decision records, and counts
 * them for each folder under a fixed list of top-level folders. The walk goes depth first: a
 * file's name is tested first, and only when that fails is a bounded head read and searched for a
 * status. One allowance of entries and heads is shared by the whole walk, so early folders can use
 * up what later ones would need, and the result then says it is truncated. Totals of subfolders
 * are added to their parent once each has been walked. Apart from the walk, the folder named in
 * `.adr-dir` is read and normalized.
 */
#include "runtime/onboarding/decision_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "source/access/exact_read.hpp"
#include "source/decisions/decision_folder.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;

// Independent of the locale and defined for negative char values, which std::isdigit is not.
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The documents the decisions adapter lists: *.md and *.markdown, ASCII case ignored.
bool is_markdown_record_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A name such as ".md" has no stem and is no record.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  return extension == "md" || extension == "markdown";
}

// A label or heading text with its emphasis marks taken off both ends.
std::string_view without_marks(std::string_view text) {
  text = core::text::trim(text);
  while (!text.empty() && (text.front() == '*' || text.front() == '_' || text.front() == '`'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '*' || text.back() == '_' || text.back() == '`'))
    text.remove_suffix(1);
  // The second trim removes blanks that stood inside the marks: "** Status **" ends as "Status".
  return core::text::trim(text);
}

// The status key in the forms the decision reader accepts.
bool is_status_label(std::string_view label) {
  const std::string lowered = core::text::to_lower(without_marks(label));
  // The whole label must match, so "Status of modules" is not a status key.
  return lowered == "status" || lowered == "状态" || lowered == "狀態";
}

// "Status: accepted", "- Status: accepted", "**Status:** accepted", with an ASCII or a full-width colon.
bool is_status_header_line(std::string_view line) {
  line = core::text::trim(line);
  // The marker needs its blank, so the "**" that opens "**Status:**" is not mistaken for a bullet.
  if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")))
    line = core::text::trim(line.substr(2));
  constexpr std::string_view kWideColon = "\xEF\xBC\x9A";
  const size_t ascii = line.find(':');
  const size_t wide = line.find(kWideColon);
  // npos is the largest size_t, so the minimum is the first colon of either kind, and npos only
  // when the line has neither.
  const size_t colon = std::min(ascii, wide);
  if (colon == std::string_view::npos) return false;
  std::string_view rest = line.substr(colon + (colon == wide ? kWideColon.size() : 1));
  rest = core::text::trim(rest);
  // In "**Status:** accepted" the colon stands inside the emphasis, so the value begins with the
  // closing marks.
  if (rest.starts_with("**")) rest = core::text::trim(rest.substr(2));
  // A label without a value on the same line does not count.
  return !rest.empty() && is_status_label(line.substr(0, colon));
}

// The text of an ATX heading line, or none.
std::optional<std::string_view> heading_text(std::string_view line) {
  line = core::text::trim(line);
  size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  // "#Status" and seven or more marks are no headings. A line of "#" alone is one, with empty
  // text.
  if (level == 0 || level > 6 || (level < line.size() && line[level] != ' ' && line[level] != '\t'))
    return std::nullopt;
  // Closing marks and then one colon are dropped as well, so "## Status ##" and "### Status:" both
  // give "Status".
  std::string_view text = core::text::trim(line.substr(level));
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = core::text::trim(text);
  if (text.ends_with(':')) text.remove_suffix(1);
  return text;
}

// The lines are views into head, which must outlive them. A final newline adds no empty last line.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < head.size();) {
    const size_t end = std::min(head.find('\n', start), head.size());
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Where the body begins after a front matter block that opens the document (0 without one), and whether
// the block has a `status` member at its top level.
struct FrontMatter {
  // An index into the lines, not a byte offset.
  size_t body = 0;
  bool status = false;
};

FrontMatter read_front_matter(const std::vector<std::string_view>& lines) {
  FrontMatter out;
  if (lines.empty() || core::text::trim(lines.front()) != "---") return out;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = core::text::trim(line);
    if (trimmed == "---" || trimmed == "...") {
      out.body = i + 1;
      return out;
    }
    // An indented line belongs to a nested member, so "  status: draft" under "meta:" is passed
    // over. The empty check must come first, as front() needs a character.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && is_status_label(line.substr(0, colon))) out.status = true;
  }
  // The body is then empty for the caller, and only a status already found in the block counts.
  out.body = lines.size();  // not closed within the head
  return out;
}

// What a survey may still look at.
struct SurveyAllowance {
  uint64_t entries = kDecisionSurveyEntries;
  uint64_t heads = kDecisionSurveyHeads;
  // Set when something is skipped, not when a count reaches zero: a survey of exactly as many
  // entries as allowed is not truncated.
  bool exhausted = false;
};

// The first bytes of a regular file, never through a link; none when it cannot be read.
std::optional<std::string> file_head(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO. The kind is then
  // asked of the descriptor, so it describes the very file that is read.
  auto fd = platform::open_no_follow(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto kind = platform::descriptor_kind(fd->get());
  if (!kind || *kind != platform::FileKind::Regular) return std::nullopt;
  std::string head(kDecisionHeadBytes, '\0');
  size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd->get(), head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here and keep the bytes read so far.
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  head.resize(filled);
  return head;
}

bool record_looks_like_decision(const fs::path& file, std::string_view name, SurveyAllowance& allowance) {
  // The name costs no head, so numbered files are still recognized after the heads have run out.
  if (looks_like_decision_name(name)) return true;
  if (allowance.heads == 0) {
    allowance.exhausted = true;
    return false;
  }
  // Taken before the open, so a file that cannot be read uses up one head too.
  --allowance.heads;
  const std::optional<std::string> head = file_head(file);
  return head && looks_like_decision_text(*head);
}

// Appends the folder at `absolute` (`relative` to the root, `depth` below it) and then its subfolders;
// the folder's counts take in those of its subfolders.
void survey_folder(const fs::path& absolute, const std::string& relative, int depth, DecisionSurvey& survey,
                   SurveyAllowance& allowance) {
  // An index rather than a reference, because the recursion appends to the same vector and may
  // move its elements.
  const size_t at = survey.folders.size();
  // Added before anything is read: a parent thus precedes its subfolders, and a folder that cannot
  // be opened stays listed with zero counts.
  survey.folders.push_back({.path = relative});
  std::error_code ec;
  fs::directory_iterator it(absolute, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified. Sorting first makes the result, and what is left out when the
  // allowance ends, the same on each run.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });
  std::vector<fs::path> subfolders;
  uint64_t records = 0;
  uint64_t decisions = 0;
  for (const fs::directory_entry& entry : entries) {
    if (allowance.entries == 0) {
      allowance.exhausted = true;
      // Leaves only the loop, so what was counted up to here is still stored below.
      break;
    }
    // Hidden entries and links use up the allowance as well.
    --allowance.entries;
    const std::string name = source::access::path_label(entry.path().filename());
    if (name.starts_with('.')) continue;
    // Does not follow links, so the walk cannot leave the tree through one or run in a circle.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      subfolders.push_back(entry.path());
    } else if (fs::is_regular_file(status) && is_markdown_record_name(name) &&
               !source::decisions::is_folder_companion(name)) {
      ++records;
      if (record_looks_like_decision(entry.path(), name, allowance)) ++decisions;
    }
  }
  survey.folders[at].records = records;
  survey.folders[at].decision_like = decisions;
  // Stored before the subfolders are added, and not changed afterwards.
  survey.folders[at].direct_decision_like = decisions;
  if (depth >= kDecisionSurveyDepth) {
    if (!subfolders.empty()) allowance.exhausted = true;
    return;
  }
  for (const fs::path& sub : subfolders) {
    // The recursion appends the subfolder first, so it will stand at the current size.
    const size_t child = survey.folders.size();
    survey_folder(sub, relative + "/" + source::access::path_label(sub.filename()), depth + 1, survey,
                  allowance);
    // The child's totals already hold those of its own subfolders, so adding direct children is
    // enough.
    survey.folders[at].records += survey.folders[child].records;
    survey.folders[at].decision_like += survey.folders[child].decision_like;
  }
}

}  // namespace

bool looks_like_decision_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  const std::string stem = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  size_t digits = 0;
  while (digits < stem.size() && is_ascii_digit(stem[digits])) ++digits;
  // A dated name ("2024-05-01-standup") is as often a note as a record: its content decides.
  const bool dated = digits == 4 && stem.size() >= 10 && stem[4] == '-' && is_ascii_digit(stem[5]) &&
                     is_ascii_digit(stem[6]) && stem[7] == '-' && is_ascii_digit(stem[8]) &&
                     is_ascii_digit(stem[9]);
  // "0001-use-kotlin" and "20240501-use-x" pass, while "01-intro" has too few digits. A dated stem
  // goes on to the last test and fails there, as it starts with a digit.
  if (digits >= 3 && !dated)
    return digits == stem.size() || stem[digits] == '-' || stem[digits] == '_' || stem[digits] == '.';
  return stem.size() > 3 && stem.starts_with("adr") &&
         (stem[3] == '-' || stem[3] == '_' || is_ascii_digit(stem[3]));
}

bool looks_like_decision_text(std::string_view head) {
  const std::vector<std::string_view> lines = head_lines(head);
  const FrontMatter front = read_front_matter(lines);
  if (front.status) return true;
  // Header lines count in the first section, where the decision reader takes them; a Status heading anywhere.
  size_t headings = 0;
  // Starts after the front matter, so its lines are not taken for header lines.
  for (size_t i = front.body; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (const std::optional<std::string_view> text = heading_text(line)) {
      if (is_status_label(*text)) return true;
      ++headings;
      continue;
    }
    // Holds before the first heading and below it. In "# API", "## Responses", "Status: 200" two
    // headings have been seen, so the line does not count.
    if (headings <= 1 && is_status_header_line(line)) return true;
  }
  return false;
}

bool holds_decision_records(const SurveyedFolder& folder) {
  // One of two passes, one of three does not. The first condition keeps out a folder without
  // records, where 0 >= 0 would hold.
  return folder.decision_like > 0 && 2 * folder.decision_like >= folder.records;
}

DecisionSurvey survey_documentation_folders(const fs::path& root) {
  DecisionSurvey survey;
  SurveyAllowance allowance;
  for (std::string_view name : kSurveyedFolders) {
    std::error_code ec;
    // A top-level folder that is itself a link is skipped, like the links further down.
    const fs::file_status status = fs::symlink_status(root / name, ec);
    if (ec || !fs::is_directory(status)) continue;
    survey_folder(root / name, std::string(name), 1, survey, allowance);
  }
  survey.truncated = allowance.exhausted;
  return survey;
}

// Works on the text alone after the read: whether the named folder exists is not checked here.
std::optional<std::string> adr_dir_folder(const fs::path& root) {
  // Exact: never through a link, and screened as every project file read is.
  auto bytes = source::access::read_project_file(root / ".adr-dir", kAdrDirReadCap);
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view line = *bytes;
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  line = core::text::trim(line);
  while (line.starts_with("./")) line.remove_prefix(2);
  while (line.size() > 1 && line.ends_with('/')) line.remove_suffix(1);
  if (line.empty() || line == "." || line.starts_with('/')) return std::nullopt;
  const fs::path path(line);
  // Must run before normalizing, which would turn "a/../b" into "b" and hide the "..".
  for (const fs::path& part : path)
    if (part == "..") return std::nullopt;
  std::string folder = path.lexically_normal().generic_string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (folder.empty() || folder == ".") return std::nullopt;
  return folder;
}

}  // namespace kiv::runtime::onboarding
