// Telling a folder of decision records from a folder of other documents,
// for the decisions folders an intake proposes. A Markdown file looks like a
// decision record by its name (numbered as "0001-x.md", or named "adr-...")
// or by its first lines (a status in its front matter, a "Status:" header
// line, a "Status" heading). The survey walks the project's documentation
// folders ("docs", "doc", "documentation") and the top-level "architecture"
// and "decisions" folders as the decisions adapter reads a folder (hidden
// entries and links left out, README, index and templates no records),
// bounded in depth, entries and bytes read, so it stays fast on a large tree.
// Beside it, the folder a `.adr-dir` file names (adr-tools' convention) is
// read. Nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::runtime::onboarding {

// The deepest folder surveyed, counted from the project root ("docs/a/b/c/d" is 5).
inline constexpr int kDecisionSurveyDepth = 5;
// At most this many folder entries are looked at, and this many file heads read, in one survey.
inline constexpr uint64_t kDecisionSurveyEntries = 4096;
inline constexpr uint64_t kDecisionSurveyHeads = 512;
// The bytes of a file's head that its status is looked for in.
inline constexpr uint64_t kDecisionHeadBytes = 8192;

// Whether a Markdown file's name is that of a decision record: a stem of at
// least three digits before "-", "_", "." or its end (a date such as
// "2024-05-01-..." excepted), or "adr" before "-", "_" or a digit (ASCII case
// ignored).
bool looks_like_decision_name(std::string_view file_name);

// Whether a document's head declares a status as decision records do: a
// `status` member of its front matter, a header line ("Status: accepted",
// "- Status: accepted", "**Status:** accepted") or a heading "Status".
bool looks_like_decision_text(std::string_view head);

// One surveyed folder: the Markdown records the decisions adapter would read
// there (its subfolders included, as far as the survey went) and how many of
// them look like decision records, of all and of those directly in it.
struct SurveyedFolder {
  std::string path;  // relative to the root, "/"-separated
  uint64_t records = 0;
  uint64_t decision_like = 0;
  uint64_t direct_decision_like = 0;
};

// Whether a decisions source of this folder would read mostly decision
// records: at least one, and at least as many as other documents.
bool holds_decision_records(const SurveyedFolder& folder);

// The folders of the survey, each before its subfolders (by the bytes of the
// names), and whether a bound stopped it before it saw everything.
struct DecisionSurvey {
  std::vector<SurveyedFolder> folders;
  bool truncated = false;
};

// The top-level folders the survey walks, in its order.
inline constexpr std::string_view kSurveyedFolders[] = {"docs", "doc", "documentation", "architecture",
                                                        "decisions"};

// The survey of the surveyed folders of the canonical `root`; what cannot be
// read is left out.
DecisionSurvey survey_documentation_folders(const std::filesystem::path& root);

// The most a `.adr-dir` file is read of.
inline constexpr uint64_t kAdrDirReadCap = 4096;

// The folder the `.adr-dir` file at the root of the canonical `root` names
// (adr-tools writes the path of the project's decision records there, one
// line relative to the root): that line trimmed, "./" and a trailing "/"
// taken off, "/"-separated. None when there is no such regular file, it is
// larger than kAdrDirReadCap or not UTF-8, or its first line is empty,
// absolute, the root itself or holds a ".." component.
std::optional<std::string> adr_dir_folder(const std::filesystem::path& root);

}  // namespace kiv::runtime::onboarding
