// The compiled patterns of the secret classifier (internal to the classifier).
//
// Each pattern is compiled with PCRE2 (UTF, UCP) on its first search, and
// only in the form that search needs: short texts (every argument a command
// line screens) go to the interpreter, whose compile costs about half of a JIT
// compile; a pattern gets JIT code when a long text is first searched with it.
// A process that screens a few arguments thus compiles few patterns or none.
// Compiled code is shared read-only by every thread; match data, the JIT stack
// and the match context are per thread.
//
// Before compiling anything, the first search of a short, ASCII-only text
// checks the literals every match of the pattern must contain (case-folded
// where the pattern is caseless); a text without them cannot match, so no
// search runs. Beyond ASCII, caseless matching folds other characters onto
// ASCII letters (the Kelvin sign onto 'k'), so such texts are always searched.
//
// Every search is bounded. With JIT, a match limit bounds the backtracking of
// one search and a JIT stack of fixed maximum size bounds its nesting. The
// interpreter (short texts, and every text where JIT is unavailable) runs
// with match, depth and heap limits plus a step budget (counted by automatic
// callouts) that covers all start positions of one search, since the
// interpreter's own limits restart at each position. A search that runs into
// any of these bounds reports LimitHit; what that means is decided by the
// caller (the classifier treats it as a finding of the pattern's category,
// never as clean text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kiv::core::secrets::internal {

// The boundary of the patterns that start with one ("start of the text or one
// character that is not a letter, digit or '_'") is written as a lookbehind, so
// that PCRE2 can skip ahead to the characters a match can start with; the
// classifier puts the boundary character back into the match and keeps
// matches from sharing it (see MatchCursor in classifier.cpp).
enum class PatternId : uint8_t {
  CredentialToken,  // the credential alternatives except URLs and web tokens
  CredentialUrl,    // anchored: scheme "://" user ":" password "@"
  Bearer,
  Basic,
  SecretAssignment,        // key word at a boundary
  SecretAssignmentJoined,  // '_' or '-' then the key word: the end of a prefixed name
  EnvironmentAssignment,
  PrivatePromptHeading,
  EnvironmentObject,
  ValueFreeDeclaration,
  JwtStart,       // "eyJ" at a word boundary
  JwtToken,       // anchored: the whole compact token
  JwtRun,         // anchored: "eyJ" and the token characters after it
  SecretKeyName,  // a whole object key that ends in a key word
};
inline constexpr size_t kPatternCount = 14;

enum class MatchStatus : uint8_t { Found, NotFound, LimitHit };

struct PatternMatch {
  MatchStatus status = MatchStatus::NotFound;
  size_t start = 0;  // whole match, byte offsets
  size_t end = 0;
  size_t group_start = 0;  // capture group 1 (Bearer and Basic tokens), when present
  size_t group_end = 0;
};

struct PatternTables;
class PatternSet;

// Texts shorter than this are searched by the interpreter.
inline constexpr size_t kInterpretedTextBytes = 4096;

// Called when a search and its reference search disagree (tests only).
using PatternDifference = void (*)(PatternId id, std::string_view text, size_t start,
                                   const PatternMatch& found, const PatternMatch& reference);

struct PatternSetOptions {
  // JIT is used for long texts when the platform allows it; false forces the
  // interpreter everywhere (tests of the fallback path).
  bool allow_jit = true;
  // Texts shorter than this go to the interpreter; 0 sends every text to JIT code.
  size_t interpreted_text_bytes = kInterpretedTextBytes;
  // Whether short texts are first checked for the literals a match needs.
  bool literal_screen = true;
  // The interpreter's step budget for one search is base + per_byte * bytes searched.
  uint64_t interpreter_base_steps = 2'000'000;
  uint64_t interpreter_steps_per_byte = 64;
  // Tests only: every search is repeated on `reference`, and a different
  // answer is reported to `on_difference`.
  const PatternSet* reference = nullptr;
  PatternDifference on_difference = nullptr;
};

class PatternSet {
 public:
  explicit PatternSet(const PatternSetOptions& options);
  // `allow_jit` and the interpreter's step budget, the rest as by default.
  explicit PatternSet(bool allow_jit, uint64_t interpreter_base_steps = 2'000'000,
                      uint64_t interpreter_steps_per_byte = 64);
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // The process-wide set, built on first use (or the set a test put in place on this thread).
  static const PatternSet& instance();

  // Leftmost match of `id` in `text` at or after `start` (a character
  // boundary). `text` must be valid UTF-8 (normalised text always is).
  PatternMatch find(PatternId id, std::string_view text, size_t start) const;

  // Whether long texts are searched with JIT code (compiles it when it is not yet).
  bool uses_jit(PatternId id) const;

  // Compiled forms so far (interpreter and JIT code counted apart): for tests of laziness.
  size_t compiled_count() const;

 private:
  PatternMatch search(PatternId id, std::string_view text, size_t start) const;

  std::unique_ptr<PatternTables> tables_;
};

// Whether a test put a set of its own in place on this thread: answers then depend on that set,
// so nothing computed under it may be kept for later calls.
bool pattern_set_overridden();

// Tests only: while alive, PatternSet::instance() is `set` on this thread.
class ScopedPatternSetForTesting {
 public:
  explicit ScopedPatternSetForTesting(const PatternSet& set);
  ~ScopedPatternSetForTesting();

 private:
  const PatternSet* previous_;
};

// Whether a key word of the assignment and environment object patterns (and so of a key-like name) ends
// in front of a ':' or '=' of an ASCII text, with only white space and quotes between: without one, none of
// those patterns matches and no name is assigned a value.
bool key_word_before_separator(std::string_view text);

// The published prefixes of the token families the credential pattern knows.
struct TokenPrefix {
  std::string_view family;
  std::string_view regex;  // the alternative as it stands in the credential pattern
};
extern const TokenPrefix kTokenPrefixes[];
extern const size_t kTokenPrefixCount;

}  // namespace kiv::core::secrets::internal
