// Work bounds shared by one classification (internal to the classifier).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/secrets/classifier.hpp"

namespace kiv::core::secrets::internal {

inline constexpr int kMaxScanNesting = 16;
inline constexpr int64_t kBaseBudget = 256 * 1024;
inline constexpr int64_t kBudgetPerByte = 8;
// Bytes of a value that the schema reads look at.
inline constexpr size_t kSchemaReadCap = 16384;

// Entered by every scan: the outermost one sets the budget from its text's
// length, nested ones (scans of schema texts) share it.
class ScanScope {
 public:
  explicit ScanScope(size_t text_size);
  ~ScanScope();
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;
};

// True while another nested scan may start.
bool may_nest();
// True when no scan is running on this thread: a scan started now has a budget of its own.
bool is_outermost();
// Takes `bytes` from the budget; false once it is spent.
bool charge(size_t bytes);

// The (start, end) of every match the pass with this index (0 credential ..
// 6 environment object) visits, acceptance tests aside: for tests of the search logic.
std::vector<std::pair<size_t, size_t>> pass_matches_for_testing(int pass, std::string_view text);

// scan_patterns for text known to be valid UTF-8 (normalised text always is);
// `fullwidth_marks` as given by normalize_view, when the text was normalised.
std::vector<ScanResult> scan_valid_utf8(std::string_view normalized, size_t limit,
                                        const std::vector<size_t>* fullwidth_marks = nullptr);
// Normalises `input` and scans it.
std::vector<ScanResult> scan_input(std::string_view input, size_t limit);
// How the per-text screen answers a short text (see classifier.cpp): clean from
// the bytes it holds alone, clean once the words that could begin a pattern
// are looked for, or only a scan can tell.
enum class TextScreen { CleanAtAGlance, CleanOnACloserLook, Scan };
TextScreen screen_short_text(std::string_view text);
// True for a short text that no pattern can match: the screen answers clean.
bool clean_without_scan(std::string_view text);
// classify_text of a text whose screen_short_text is `screen`: the memo's answer, or the scan's without
// screening the text again.
std::optional<SensitiveCategory> classify_short_text(std::string_view text, TextScreen screen);

}  // namespace kiv::core::secrets::internal
