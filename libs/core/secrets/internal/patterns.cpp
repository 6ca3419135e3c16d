#include "core/secrets/internal/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kiv::core::secrets::internal {
namespace {

// Unicode White_Space, spelled out: PCRE2's \s (even with UCP) leaves out U+0085.
#define KIV_WS_CHARS R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
#define KIV_WS "[" KIV_WS_CHARS "]"
// Start of the text, or one character that is neither a letter, a digit nor '_'
// (looked at, not consumed).
#define KIV_BOUNDARY R"((?<![\p{L}\p{N}_]))"

}  // namespace

// The token families with fixed, published prefixes. Each entry is one
// alternative of the credential pattern; the table is the single place where
// these prefixes live.
const TokenPrefix kTokenPrefixes[] = {
    // Hosted API services (OpenAI, Anthropic and others): "sk-".
    {"api-service secret key", R"(sk-[A-Za-z0-9_-]{16,})"},
    // GitHub classic tokens: ghp_ (personal), gho_ (OAuth), ghu_ (user-to-server),
    // ghs_ (server-to-server), ghr_ (refresh).
    {"code-hosting access token", R"(gh[pousr]_[A-Za-z0-9]{20,})"},
    // GitHub fine-grained personal access tokens.
    {"code-hosting fine-grained token", R"(github_pat_[A-Za-z0-9_]{20,})"},
    // Slack: xoxb (bot), xoxp (user), xoxa (app), xoxr (refresh), xoxs (session).
    {"workplace-chat token", R"(xox[abprs]-[A-Za-z0-9-]{12,})"},
    // AWS access key ids: AKIA (long-term), ASIA (temporary, STS).
    {"cloud access key id", R"(\b(?:AKIA|ASIA)[A-Za-z0-9]{16}\b)"},
};
const size_t kTokenPrefixCount = std::size(kTokenPrefixes);

namespace {

std::string credential_token_pattern() {
  std::string alternatives;
  for (const auto& p : kTokenPrefixes) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += p.regex;
  }
  // PEM private key begin line (PKCS#8, RSA, EC, OPENSSH, ENCRYPTED ...).
  alternatives += R"(|-----BEGIN (?:[A-Za-z0-9]+ )?PRIVATE KEY-----)";
  return KIV_BOUNDARY "(?:" + alternatives + ")";
}

// JSON Web Token in compact form: "eyJ" begins the Base64url text of '{"'. The
// classifier finds each start and tries the token anchored there; the runs are
// possessive, since none of them can give back a '.'.
std::string jwt_start_pattern() {
  return KIV_BOUNDARY R"(\beyJ)";
}
#define KIV_JWT_SEGMENT "[A-Za-z0-9_-]"
std::string jwt_token_pattern() {
  return "eyJ" KIV_JWT_SEGMENT "{8,}+\\." KIV_JWT_SEGMENT "{8,}+\\." KIV_JWT_SEGMENT "{8,}+";
}
// The run of token characters from a start: no token can start inside the run
// of a start that failed, since every such start shares the run's end.
std::string jwt_run_pattern() {
  return "eyJ" KIV_JWT_SEGMENT "*+";
}

// URL with embedded credentials, matched anchored at a scheme start the
// classifier found in front of a "://". The scheme run is possessive: a
// shorter scheme could never be followed by "://" anyway.
std::string credential_url_pattern() {
  return R"([A-Za-z][A-Za-z0-9+.\-]*+://[^)" KIV_WS_CHARS R"(/@:]+:[^)" KIV_WS_CHARS R"(/@]+@)";
}

std::string auth_scheme_pattern(std::string_view word) {
  return KIV_BOUNDARY + std::string(word) +
         KIV_WS
         "+"
         R"(([A-Za-z0-9+/_=\-]+))";
}

std::string secret_key_word_alternation() {
  const std::string join = "[" KIV_WS_CHARS "_\\-]*";
  std::string words;
  for (auto [a, b] : {std::pair{"api", "key"},
                      {"access", "token"},
                      {"refresh", "token"},
                      {"id", "token"},
                      {"client", "secret"},
                      {"private", "prompt"}}) {
    words += std::string(a) + join + b + "|";
  }
  // The cloud providers' key names: aws_secret_access_key, SecretAccessKey,
  // secret_key, Azure's AccountKey. None ends in a word above, so without them
  // a lower-case assignment of such a key would pass.
  words += "secret" + join + "access" + join + "key|secret" + join + "key|account" + join + "key|";
  // A private or encryption key is secret whatever its provider and whatever form its value takes (64 hex
  // digits read as no generated key material): these names label a secret, as "password" does.
  words += "private" + join + "key|encryption" + join + "key|";
  words += "password|passwd|pwd|secret|token|authorization|";
  words += "密码|密碼|口令|令牌|密钥|密鑰|私有提示词|私有提示詞|私有[" KIV_WS_CHARS "_\\-]*prompt";
  return "(?:" + words + ")";
}

std::string secret_key_words() {
  return secret_key_word_alternation() + "[" KIV_WS_CHARS "\"'`]*[:=]";
}

// A secret-named key as the assignment pattern reads one: the key word ends the
// key, behind a boundary or a prefix word, so that an object key is a secret
// name exactly when "key: value" would be a secret assignment.
std::string secret_key_name_pattern() {
  return KIV_BOUNDARY "(?:[A-Za-z][A-Za-z0-9_]*[_\\-])?" + secret_key_word_alternation() +
         "[" KIV_WS_CHARS "\"'`]*+\\z";
}

// The optional prefix word of an assignment ("DB_" in DB_PASSWORD=) ends in '_'
// or '-' right before the key word; the classifier reads the rest of the
// prefix backwards from that character.
std::string secret_assignment_pattern() {
  return KIV_BOUNDARY + secret_key_words();
}
std::string secret_assignment_joined_pattern() {
  return "[_\\-]" + secret_key_words();
}

std::string environment_assignment_pattern() {
  return "(?:^|(?<=[" KIV_WS_CHARS ";]))(?:export[ \\t]+)?[A-Z_][A-Z0-9_]{1,80}[ \\t]*=[ \\t]*";
}

std::string private_prompt_heading_pattern() {
  // Possessive blank runs: a long run of blanks is read once, not once per split.
  return R"(^[ \t]*+(?:#{1,6}[ \t]++)?(?:private[ _\-]*prompt|私有提示词|私有提示詞)[ \t]*+(?:[:=][ \t]*+)?\r?$)";
}

std::string environment_object_pattern() {
  return R"((?<![\p{L}\p{N}_./\-])(?:env(?:ironment(?:[ _\-]*(?:variables|vars|dump))?)?|环境变量|環境變數))"
         "[" KIV_WS_CHARS "\"']*[:=]";
}

// Every run and repetition is possessive: a member's type list, the member
// list and the blanks around them can each be read only one way, so a failed
// attempt never goes back over the same bytes (a long run of blanks after a
// declaration would otherwise cost a try per split of the run).
std::string value_free_declaration_pattern() {
  const std::string ws = KIV_WS "*+";
  const std::string id = R"([A-Za-z_$][\w$]*+)";
  const std::string type = R"((?:string|number|boolean|unknown|never|undefined|null)(?:\[\])?)";
  const std::string member = R"((?:readonly[ \t]+)?)" + id + R"(\??[ \t]*+:[ \t]*+)" + type +
                             R"((?:[ \t]*+\|[ \t]*+)" + type + R"()*+[ \t]*+)";
  return R"(^[ \t]*+(?:export[ \t]++)?(?:declare[ \t]++)?(?:(?:interface|class)[ \t]++)" + id +
         R"(|type[ \t]++)" + id + R"([ \t]*+=)[ \t]*+\{)" + ws + "(?:" + member + R"((?:;|,|\r?\n))" + ws +
         ")*+(?:" + member + ")?" + ws + R"(\}[ \t]*+;?[ \t]*+\r?$)";
}

struct PatternSpec {
  const char* name;
  std::string source;
  uint32_t options;
};

std::array<PatternSpec, kPatternCount> pattern_specs() {
  const uint32_t ci = PCRE2_CASELESS;
  const uint32_t ml = PCRE2_MULTILINE;
  return {{
      {"fixed credential pattern", credential_token_pattern(), ci},
      // Tried once per "://": the start-up scan ahead for the required '@' would cost
      // more than the match itself.
      {"fixed credential URL pattern", credential_url_pattern(), PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE},
      {"fixed bearer pattern", auth_scheme_pattern("bearer"), ci},
      {"fixed basic authentication pattern", auth_scheme_pattern("basic"), ci},
      {"fixed secret assignment pattern", secret_assignment_pattern(), ci},
      {"fixed joined secret assignment pattern", secret_assignment_joined_pattern(), ci},
      {"fixed environment assignment pattern", environment_assignment_pattern(), 0},
      {"fixed private prompt heading pattern", private_prompt_heading_pattern(), ci | ml},
      {"fixed environment object pattern", environment_object_pattern(), ci},
      {"fixed value-free declaration pattern", value_free_declaration_pattern(), ml},
      {"fixed token start pattern", jwt_start_pattern(), ci},
      {"fixed token pattern", jwt_token_pattern(), ci | PCRE2_ANCHORED},
      {"fixed token run pattern", jwt_run_pattern(), ci | PCRE2_ANCHORED},
      {"fixed secret key name pattern", secret_key_name_pattern(), ci},
  }};
}

// Bounds of one search. The JIT match limit counts backtracking steps
// (about 2-3 ms per million here); searches of the fixed patterns over benign
// text stay far below it.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kHeapLimitKiB = 20 * 1024;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

struct CalloutBudget {
  uint64_t remaining = 0;
};

int count_step(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<CalloutBudget*>(data);
  if (budget->remaining == 0) return PCRE2_ERROR_CALLOUT;
  --budget->remaining;
  return 0;
}

// Scratch space of one thread: match data, match context and JIT stack.
struct ThreadScratch {
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_context* callout_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  CalloutBudget budget;

  ThreadScratch() {
    match_data = pcre2_match_data_create(4, nullptr);
    context = pcre2_match_context_create(nullptr);
    callout_context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (!match_data || !context || !callout_context) {
      std::fputs("secret classifier: out of memory for match scratch space\n", stderr);
      std::abort();
    }
    for (auto* c : {context, callout_context}) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
    }
    // Without a JIT stack of our own, JIT code uses 32 KiB on the machine stack.
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    pcre2_set_callout(callout_context, count_step, &budget);
  }
  ~ThreadScratch() {
    pcre2_match_data_free(match_data);
    pcre2_match_context_free(context);
    pcre2_match_context_free(callout_context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// The literals every match of a pattern contains, as groups: a match holds at
// least one literal of each group. Lowercase ASCII, compared case-folded where
// the pattern is caseless. Patterns without groups are searched only where the
// classifier already found their start, and are never screened.
struct LiteralGroups {
  std::array<std::array<std::string_view, 7>, 2> groups{};
  bool caseless = true;
};

// The key words of the secret assignment and key name patterns, by a literal
// each holds: "api key", the cloud key names and the private and encryption keys hold "key", the four token
// words "token", "client secret" "secret", "password" and "passwd" "pass",
// "private prompt" "prompt".
constexpr std::array<std::string_view, 7> kKeyWordLiterals = {"key",    "token",         "pass",  "pwd",
                                                              "secret", "authorization", "prompt"};

constexpr std::array<LiteralGroups, kPatternCount> kLiteralGroups = {{
    {{{{"sk-", "gh", "xox", "akia", "asia", "-----begin "}}}},  // "gh" covers "github_pat_"
    {},                                                         // anchored at a found "://"
    {{{{"bearer"}}}},
    {{{{"basic"}}}},
    {{{kKeyWordLiterals, {":", "="}}}},
    {{{kKeyWordLiterals, {":", "="}}}},
    {{{{"="}}}, false},
    {{{{"prompt"}}}},
    {{{{"env"}, {":", "="}}}},
    {{{{"{"}, {"}"}}}, false},
    {{{{"eyj"}}}},
    {},  // anchored at a found start
    {},  // anchored at a found start
    {{{kKeyWordLiterals}}},
}};

bool is_ascii(std::string_view text) {
  // No early exit: the loop folds into wide ORs, and the texts screened are short.
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `literal` (lower case) stands at `at`, compared case-folded.
bool literal_at(std::string_view text, size_t at, std::string_view literal) {
  for (size_t k = 1; k < literal.size(); ++k)
    if (ascii_lower(text[at + k]) != literal[k]) return false;
  return true;
}

// Looks for the literal's first byte in both cases sixteen places at a time and compares the
// rest only where one stands: the screen runs for every pattern over every short text, and most
// places hold neither case of that byte.
bool contains_literal(std::string_view text, std::string_view literal, bool caseless) {
  if (!caseless) return text.find(literal) != std::string_view::npos;
  if (literal.empty()) return true;
  if (literal.size() > text.size()) return false;
  const char first = literal[0];
  const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const size_t starts = text.size() - literal.size() + 1;  // places a match may start
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(first);
  const __m128i upper = _mm_set1_epi8(first_upper);
  for (; i + 16 <= starts; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lower), _mm_cmpeq_epi8(block, upper))));
    for (; mask != 0; mask &= mask - 1)
      if (literal_at(text, i + static_cast<size_t>(__builtin_ctz(mask)), literal)) return true;
  }
#endif
  for (; i < starts; ++i)
    if ((text[i] == first || text[i] == first_upper) && literal_at(text, i, literal)) return true;
  return false;
}

// False when `text` (ASCII) lacks every literal of some group of `id`.
bool may_match(PatternId id, std::string_view text) {
  const LiteralGroups& g = kLiteralGroups[static_cast<size_t>(id)];
  for (const auto& group : g.groups) {
    if (group[0].empty()) break;
    bool any = false;
    for (std::string_view literal : group) {
      if (literal.empty()) break;
      if (contains_literal(text, literal, g.caseless)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

// A compiled form, built on first use.
struct LazyCode {
  std::once_flag once;
  pcre2_code* code = nullptr;
};

pcre2_code* compile_pattern(PatternId id, uint32_t extra_options) {
  static const std::array<PatternSpec, kPatternCount> specs = pattern_specs();
  const PatternSpec& spec = specs[static_cast<size_t>(id)];
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | spec.options | extra_options;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spec.source.data()), spec.source.size(),
                                   options, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (!code) {
    // A defect of the program, never of its input.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "%s failed to compile at offset %zu: %s\n", spec.name, static_cast<size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  return code;
}

bool same_answer(const PatternMatch& a, const PatternMatch& b) {
  if (a.status != b.status) return false;
  if (a.status != MatchStatus::Found) return true;
  return a.start == b.start && a.end == b.end && a.group_start == b.group_start && a.group_end == b.group_end;
}

}  // namespace

struct PatternTables {
  PatternSetOptions options;
  // The interpreter counts its own steps through automatic callouts, so its
  // code and the JIT code are compiled apart.
  std::array<LazyCode, kPatternCount> interpreted;
  std::array<LazyCode, kPatternCount> jit;  // null after a failed JIT compile
  std::atomic<size_t> compiled{0};

  pcre2_code* interpreted_code(PatternId id) {
    LazyCode& lazy = interpreted[static_cast<size_t>(id)];
    std::call_once(lazy.once, [&] {
      lazy.code = compile_pattern(id, PCRE2_AUTO_CALLOUT);
      ++compiled;
    });
    return lazy.code;
  }

  pcre2_code* jit_code(PatternId id) {
    LazyCode& lazy = jit[static_cast<size_t>(id)];
    std::call_once(lazy.once, [&] {
      if (!options.allow_jit) return;
      pcre2_code* code = compile_pattern(id, 0);
      if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(code);
        return;
      }
      lazy.code = code;
      ++compiled;
    });
    return lazy.code;
  }
};

namespace {
thread_local const PatternSet* test_override = nullptr;
}

bool pattern_set_overridden() {
  return test_override != nullptr;
}

ScopedPatternSetForTesting::ScopedPatternSetForTesting(const PatternSet& set) : previous_(test_override) {
  test_override = &set;
}
ScopedPatternSetForTesting::~ScopedPatternSetForTesting() {
  test_override = previous_;
}

PatternSet::PatternSet(const PatternSetOptions& options) : tables_(std::make_unique<PatternTables>()) {
  tables_->options = options;
}

PatternSet::PatternSet(bool allow_jit, uint64_t interpreter_base_steps, uint64_t interpreter_steps_per_byte)
    : PatternSet(PatternSetOptions{.allow_jit = allow_jit,
                                   .interpreter_base_steps = interpreter_base_steps,
                                   .interpreter_steps_per_byte = interpreter_steps_per_byte}) {}

PatternSet::~PatternSet() {
  for (auto& lazy : tables_->interpreted) pcre2_code_free(lazy.code);
  for (auto& lazy : tables_->jit) pcre2_code_free(lazy.code);
}

const PatternSet& PatternSet::instance() {
  if (test_override) return *test_override;
  static const PatternSet set(true);
  return set;
}

bool PatternSet::uses_jit(PatternId id) const {
  return tables_->jit_code(id) != nullptr;
}

size_t PatternSet::compiled_count() const {
  return tables_->compiled.load();
}

PatternMatch PatternSet::find(PatternId id, std::string_view text, size_t start) const {
  PatternMatch result = search(id, text, start);
  const PatternSetOptions& o = tables_->options;
  if (o.reference) {
    PatternMatch reference = o.reference->find(id, text, start);
    if (!same_answer(result, reference) && o.on_difference)
      o.on_difference(id, text, start, result, reference);
  }
  return result;
}

PatternMatch PatternSet::search(PatternId id, std::string_view text, size_t start) const {
  PatternMatch result;
  if (start > text.size()) return result;
  const PatternSetOptions& o = tables_->options;
  const bool short_text = text.size() < o.interpreted_text_bytes;
  // Only the first search of a text is screened: later ones start behind a
  // match, and screening each again would read the rest of the text once per match.
  if (short_text && start == 0 && o.literal_screen && is_ascii(text) && !may_match(id, text)) return result;
  ThreadScratch& s = scratch();
  pcre2_code* code = short_text ? nullptr : tables_->jit_code(id);
  pcre2_match_context* context = s.context;
  if (!code) {
    code = tables_->interpreted_code(id);
    s.budget.remaining = o.interpreter_base_steps + o.interpreter_steps_per_byte * (text.size() - start);
    context = s.callout_context;
  }
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       PCRE2_NO_UTF_CHECK, s.match_data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return result;
  if (rc < 0) {
    result.status = MatchStatus::LimitHit;
    result.start = start;
    result.end = start;
    return result;
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.match_data);
  result.status = MatchStatus::Found;
  result.start = ov[0];
  result.end = ov[1];
  if (rc > 1 && ov[2] != PCRE2_UNSET) {
    result.group_start = ov[2];
    result.group_end = ov[3];
  }
  return result;
}

}  // namespace kiv::core::secrets::internal
