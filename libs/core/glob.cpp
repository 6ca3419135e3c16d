#include "core/glob.hpp"

#include <utility>

#include "core/text.hpp"

namespace kiv::core::glob {

namespace {

using Token = Pattern::Token;
using Op = Pattern::Op;
using Alternatives = std::vector<std::vector<Token>>;

// Brace groups multiply: a pattern like "{a,b}{c,d}..." is refused before it grows large.
constexpr size_t kMaxAlternatives = 1024;
// Each alternative holds its own copy of the tokens around a group, so the
// expanded size is bounded too: a long tail after a few groups stays small.
constexpr size_t kMaxTokens = size_t{1} << 16;

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::expected<Alternatives, std::string> run() {
    auto seq = sequence(false);
    if (!seq) return seq;
    if (pos_ < p_.size()) return std::unexpected(std::string("unopened alternate group"));
    return seq;
  }

 private:
  std::expected<Alternatives, std::string> sequence(bool in_brace) {
    Alternatives result{{}};
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (in_brace && (c == ',' || c == '}')) return result;
      if (c == '}') return std::unexpected(std::string("unopened alternate group"));
      if (c == '{') {
        ++pos_;
        auto alts = group();
        if (!alts) return alts;
        if (result.size() * alts->size() > kMaxAlternatives)
          return std::unexpected(std::string("too many alternatives"));
        Alternatives product;
        for (const auto& head : result)
          for (const auto& tail : *alts) {
            if (!spend(head.size() + tail.size())) return std::unexpected(std::string("pattern too large"));
            auto joined = head;
            joined.insert(joined.end(), tail.begin(), tail.end());
            product.push_back(std::move(joined));
          }
        result = std::move(product);
        continue;
      }
      auto token = single();
      if (!token) return std::unexpected(std::move(token).error());
      if (!spend(result.size())) return std::unexpected(std::string("pattern too large"));
      for (auto& alt : result) alt.push_back(*token);
    }
    return result;
  }

  std::expected<Alternatives, std::string> group() {
    Alternatives alts;
    for (;;) {
      auto seq = sequence(true);
      if (!seq) return seq;
      if (alts.size() + seq->size() > kMaxAlternatives) return std::unexpected(std::string("too many alternatives"));
      for (auto& s : *seq) alts.push_back(std::move(s));
      if (pos_ >= p_.size()) return std::unexpected(std::string("unclosed alternate group"));
      char c = p_[pos_++];
      if (c == '}') return alts;
    }
  }

  char32_t next_char() {
    size_t len = 1;
    char32_t c = text::decode_utf8(p_, pos_, &len);
    pos_ += len;
    return c;
  }

  std::expected<Token, std::string> single() {
    char c = p_[pos_];
    if (c == '*') {
      ++pos_;
      if (pos_ < p_.size() && p_[pos_] == '*') {
        ++pos_;
        return Token{Op::DoubleStar};
      }
      return Token{Op::Star};
    }
    if (c == '?') {
      ++pos_;
      return Token{Op::AnyChar};
    }
    if (c == '[') return char_class();
    if (c == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return std::unexpected(std::string("dangling escape"));
    }
    return Token{Op::Literal, next_char()};
  }

  std::expected<Token, std::string> char_class() {
    ++pos_;  // '['
    Token t{Op::Class};
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      t.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) return std::unexpected(std::string("unclosed character class"));
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        return t;
      }
      first = false;
      if (p_[pos_] == '\\') {
        ++pos_;
        if (pos_ >= p_.size()) return std::unexpected(std::string("unclosed character class"));
      }
      char32_t lo = next_char();
      char32_t hi = lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (p_[pos_] == '\\') {
          ++pos_;
          if (pos_ >= p_.size()) return std::unexpected(std::string("unclosed character class"));
        }
        hi = next_char();
        if (hi < lo) return std::unexpected(std::string("invalid character range"));
      }
      t.ranges.push_back({lo, hi});
    }
  }

  bool spend(size_t tokens) {
    tokens_ += tokens;
    return tokens_ <= kMaxTokens;
  }

  std::string_view p_;
  size_t pos_ = 0;
  size_t tokens_ = 0;  // tokens written into alternatives so far
};

bool is_slash(const Token& t) { return t.op == Op::Literal && t.ch == U'/'; }

// Turns whole-segment "**" into the segment tokens; "**" inside a segment is a fault.
std::expected<std::vector<Token>, std::string> resolve_double_stars(std::vector<Token> in) {
  if (in.size() == 1 && in[0].op == Op::DoubleStar) return std::vector<Token>{Token{Op::Everything}};
  std::vector<Token> out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].op != Op::DoubleStar) {
      out.push_back(std::move(in[i]));
      continue;
    }
    bool starts_segment = i == 0 || is_slash(in[i - 1]);
    bool ends_segment = i + 1 == in.size() || is_slash(in[i + 1]);
    if (!starts_segment || !ends_segment)
      return std::unexpected(std::string("recursive wildcard ** must be a whole path segment"));
    if (i + 1 == in.size()) {
      // "x/**/**" is "x/**", and "**/**" is "**".
      while (!out.empty() && out.back().op == Op::AnySegments) out.pop_back();
      if (out.empty()) {
        out.push_back(Token{Op::Everything});
        continue;
      }
      out.pop_back();  // the '/' before it
      out.push_back(Token{Op::TrailingSegments});
    } else {
      out.push_back(Token{Op::AnySegments});
      ++i;  // the '/' after it
    }
  }
  return out;
}

bool in_class(const Token& t, char32_t c) {
  bool hit = false;
  for (const auto& r : t.ranges)
    if (c >= r.first && c <= r.last) hit = true;
  return hit != t.negated;
}

// Position-set simulation. State k (0..n) stands before token k; state n accepts.
// States n+1+k are "inside" AnySegments / TrailingSegments token k.
bool run(const std::vector<Token>& tokens, std::string_view path) {
  const size_t n = tokens.size();
  const size_t states = 2 * n + 1;
  std::vector<char> cur(states, 0), next(states, 0);
  auto close = [&](std::vector<char>& set) {
    // Epsilon moves only go forward, so one pass in index order suffices.
    for (size_t k = 0; k < n; ++k) {
      bool active = set[k] || (tokens[k].op == Op::TrailingSegments && set[n + 1 + k]);
      if (!active) continue;
      switch (tokens[k].op) {
        case Op::Star:
        case Op::AnySegments:
        case Op::TrailingSegments:
        case Op::Everything:
          set[k + 1] = 1;
          break;
        default:
          break;
      }
    }
  };
  cur[0] = 1;
  close(cur);
  size_t pos = 0;
  while (pos < path.size()) {
    size_t len = 1;
    char32_t c = text::decode_utf8(path, pos, &len);
    pos += len;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < n; ++k) {
      const Token& t = tokens[k];
      bool at = cur[k] != 0;
      bool inside = cur[n + 1 + k] != 0;
      if (!at && !inside) continue;
      switch (t.op) {
        case Op::Literal:
          if (at && c == t.ch) next[k + 1] = 1;
          break;
        case Op::AnyChar:
          if (at && c != U'/') next[k + 1] = 1;
          break;
        case Op::Class:
          if (at && c != U'/' && in_class(t, c)) next[k + 1] = 1;
          break;
        case Op::Star:
          if (at && c != U'/') next[k] = 1;
          break;
        case Op::Everything:
          if (at) next[k] = 1;
          break;
        case Op::AnySegments:
          if (c == U'/') next[k] = 1;
          else next[n + 1 + k] = 1;
          break;
        case Op::TrailingSegments:
          if (inside || c == U'/') next[n + 1 + k] = 1;
          break;
        case Op::DoubleStar:
          break;
      }
    }
    close(next);
    for (char v : next) any = any || v;
    if (!any) return false;
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

}  // namespace

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  auto alts = Parser(pattern).run();
  if (!alts) return std::unexpected(std::move(alts).error());
  Pattern p;
  for (auto& alt : *alts) {
    auto resolved = resolve_double_stars(std::move(alt));
    if (!resolved) return std::unexpected(std::move(resolved).error());
    p.alternatives_.push_back(std::move(*resolved));
  }
  return p;
}

bool Pattern::matches(std::string_view path) const {
  for (const auto& alt : alternatives_)
    if (run(alt, path)) return true;
  return false;
}

}  // namespace kiv::core::glob
