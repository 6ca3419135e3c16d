#include "core/glob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "core/cross_check.hpp"
#include "core/text.hpp"

namespace kiv::core::glob {

namespace {

using Kind = Pattern::Kind;

// Every alternative a pattern stands for counts, although none is ever copied:
// scope patterns are short, and a pattern that stands for more is a mistake.
constexpr uint64_t kMaxAlternatives = 1024;
// Tokens summed over all those alternatives (a class counts one per range besides
// itself), and separately the automaton's own nodes.
constexpr uint64_t kMaxTokens = uint64_t{1} << 16;
// Groups are parsed by recursion; this keeps the stack small whatever the input.
constexpr int kMaxNesting = 64;

using Fault = std::unexpected<std::string>;

// An edge still waiting for its target: `next` of a character node when slot < 0,
// otherwise one of a node's moves.
struct Hole {
  uint32_t node;
  int32_t slot;
};

// How much a sequence stands for: its alternatives and their tokens summed.
struct Size {
  uint64_t alternatives = 1;
  uint64_t tokens = 0;
};

// The bytes of the characters `text` stands for when it holds no wildcard, class or group (an escape
// stands for the character after it); none when it holds one, or when those bytes are not valid UTF-8
// free of U+FFFD: the automaton reads a byte that starts no character as U+FFFD, which a comparison of
// bytes would not.
std::optional<std::string> literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*' || c == '?' || c == '[' || c == '{' || c == '}') return std::nullopt;
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      c = text[i];
    }
    out += c;
  }
  if (!text::is_valid_utf8(out) || out.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return out;
}

// The quick shape of a pattern that compiled, with its bytes.
std::pair<Pattern::Shape, std::string> quick_shape(std::string_view pattern, const Dialect& dialect) {
  using Shape = Pattern::Shape;
  if (dialect.ascii_case_insensitive || dialect.wildcards_cross_separator || dialect.backslash_literal)
    return {Shape::General, {}};
  if (pattern == "**") return {Shape::Everything, {}};
  constexpr std::string_view kBelow = "/**";
  if (pattern.ends_with(kBelow))
    if (std::optional<std::string> folder = literal_text(pattern.substr(0, pattern.size() - kBelow.size())))
      return {Shape::Within, std::move(*folder)};
  constexpr std::string_view kAnySegment = "**/*";
  if (pattern.starts_with(kAnySegment)) {
    std::optional<std::string> ending = literal_text(pattern.substr(kAnySegment.size()));
    if (ending && ending->find('/') == std::string::npos) return {Shape::EndsWith, std::move(*ending)};
  }
  if (std::optional<std::string> path = literal_text(pattern)) return {Shape::Literal, std::move(*path)};
  return {Shape::General, {}};
}

std::string_view shape_name(Pattern::Shape shape) {
  switch (shape) {
    case Pattern::Shape::General:
      return "general";
    case Pattern::Shape::Literal:
      return "literal";
    case Pattern::Shape::Within:
      return "within";
    case Pattern::Shape::EndsWith:
      return "ends-with";
    case Pattern::Shape::Everything:
      return "everything";
  }
  return "general";
}

}  // namespace

class Compiler {
 public:
  Compiler(std::string_view p, Dialect dialect) : p_(p), dialect_(dialect) { out_.dialect_ = dialect; }

  std::expected<Pattern, std::string> run() {
    uint32_t start = add(Kind::Branch);
    std::vector<Hole> open{move_hole(start)};
    Size size;
    if (auto r = sequence(false, open, size, 0); !r) return Fault(std::move(r).error());
    if (pos_ < p_.size()) return Fault("unopened alternate group");
    patch(open, add(Kind::Accept));
    if (out_.nodes_.size() > kMaxTokens) return Fault("pattern too large");
    if (!double_stars_are_whole_segments())
      return Fault("recursive wildcard ** must be a whole path segment");
    std::tie(out_.shape_, out_.shape_bytes_) = quick_shape(p_, dialect_);
    return std::move(out_);
  }

 private:
  std::expected<void, std::string> sequence(bool in_brace, std::vector<Hole>& open, Size& size, int depth) {
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (in_brace && (c == ',' || c == '}')) return {};
      if (c == '}') return Fault("unopened alternate group");
      if (c == '{') {
        ++pos_;
        if (depth >= kMaxNesting) return Fault("alternate groups nested too deeply");
        Size group{0, 0};
        if (auto r = alternatives(open, group, depth + 1); !r) return r;
        // Concatenation multiplies what the two sides stand for.
        uint64_t alternatives = size.alternatives * group.alternatives;
        if (alternatives > kMaxAlternatives) return Fault("too many alternatives");
        size.tokens = size.tokens * group.alternatives + group.tokens * size.alternatives;
        size.alternatives = alternatives;
        if (size.tokens > kMaxTokens) return Fault("pattern too large");
        continue;
      }
      auto cost = token(open);
      if (!cost) return Fault(std::move(cost).error());
      size.tokens += *cost * size.alternatives;
      if (size.tokens > kMaxTokens) return Fault("pattern too large");
    }
    return {};
  }

  // After '{': one branch per alternative, all joining whatever follows the group.
  std::expected<void, std::string> alternatives(std::vector<Hole>& open, Size& group, int depth) {
    uint32_t split = add(Kind::Branch);
    patch(open, split);
    std::vector<Hole> ends;
    for (;;) {
      std::vector<Hole> branch{move_hole(split)};
      Size size;
      if (auto r = sequence(true, branch, size, depth); !r) return r;
      group.alternatives += size.alternatives;
      group.tokens += size.tokens;
      if (group.alternatives > kMaxAlternatives) return Fault("too many alternatives");
      if (group.tokens > kMaxTokens) return Fault("pattern too large");
      ends.insert(ends.end(), branch.begin(), branch.end());
      if (pos_ >= p_.size()) return Fault("unclosed alternate group");
      if (p_[pos_++] == '}') break;
    }
    open = std::move(ends);
    return {};
  }

  // One token at pos_, linked after `open`; returns what it costs.
  std::expected<uint64_t, std::string> token(std::vector<Hole>& open) {
    char c = p_[pos_];
    if (c == '*') {
      ++pos_;
      bool segments = pos_ < p_.size() && p_[pos_] == '*';
      if (segments) ++pos_;
      uint32_t node = add(segments ? Kind::Segments : Kind::Star);
      patch(open, node);
      if (segments) {
        uint32_t after = add(Kind::Branch);
        out_.nodes_[node].moves.push_back(after);
        open = {move_hole(after)};
      } else {
        open = {move_hole(node)};
      }
      return 1;
    }
    if (c == '?') {
      ++pos_;
      character(open, Kind::AnyChar);
      return 1;
    }
    if (c == '[') {
      auto cls = char_class();
      if (!cls) return Fault(std::move(cls).error());
      uint64_t cost = 1 + cls->ranges.size();
      sort_and_merge(cls->ranges);
      uint32_t node = character(open, Kind::Class);
      out_.nodes_[node].cls = static_cast<uint32_t>(out_.classes_.size());
      out_.classes_.push_back(std::move(*cls));
      return cost;
    }
    if (c == '\\' && !dialect_.backslash_literal) {
      ++pos_;
      if (pos_ >= p_.size()) return Fault("dangling escape");
    }
    char32_t ch = next_char();
    if (dialect_.ascii_case_insensitive && ch >= U'A' && ch <= U'Z') ch += U'a' - U'A';
    out_.nodes_[character(open, Kind::Literal)].ch = ch;
    return 1;
  }

  std::expected<Pattern::CharClass, std::string> char_class() {
    ++pos_;  // '['
    Pattern::CharClass cls;
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) return Fault("unclosed character class");
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        return cls;
      }
      first = false;
      if (p_[pos_] == '\\' && !dialect_.backslash_literal) {
        ++pos_;
        if (pos_ >= p_.size()) return Fault("unclosed character class");
      }
      char32_t lo = next_char();
      char32_t hi = lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (p_[pos_] == '\\' && !dialect_.backslash_literal) {
          ++pos_;
          if (pos_ >= p_.size()) return Fault("unclosed character class");
        }
        hi = next_char();
        if (hi < lo) return Fault("invalid character range");
      }
      cls.ranges.push_back({lo, hi});
    }
  }

  // Sorted, disjoint ranges let a character be looked up by binary search.
  static void sort_and_merge(std::vector<Pattern::ClassRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (const auto& r : ranges) {
      if (kept > 0 && r.first <= ranges[kept - 1].last + 1) {
        ranges[kept - 1].last = std::max(ranges[kept - 1].last, r.last);
      } else {
        ranges[kept++] = r;
      }
    }
    ranges.resize(kept);
  }

  char32_t next_char() {
    size_t len = 1;
    char32_t c = text::decode_utf8(p_, pos_, &len);
    pos_ += len;
    return c;
  }

  uint32_t add(Kind kind) {
    out_.nodes_.push_back(Pattern::Node{kind});
    return static_cast<uint32_t>(out_.nodes_.size() - 1);
  }

  // A one-character node after `open`; its own edge becomes the only open one.
  uint32_t character(std::vector<Hole>& open, Kind kind) {
    uint32_t node = add(kind);
    patch(open, node);
    open = {Hole{node, -1}};
    return node;
  }

  Hole move_hole(uint32_t node) {
    auto& moves = out_.nodes_[node].moves;
    moves.push_back(0);
    return {node, static_cast<int32_t>(moves.size() - 1)};
  }

  void patch(const std::vector<Hole>& holes, uint32_t target) {
    for (auto [node, slot] : holes) {
      Pattern::Node& n = out_.nodes_[node];
      (slot < 0 ? n.next : n.moves[static_cast<size_t>(slot)]) = target;
    }
  }

  // "**" is a whole segment in every alternative: every character before it
  // (over any branch) is '/' or it starts the pattern, and every character after
  // it is '/' or it ends the pattern. Edges only point forward, so one pass each
  // way settles all of them.
  bool double_stars_are_whole_segments() const {
    const auto& nodes = out_.nodes_;
    const size_t n = nodes.size();
    auto is_slash = [&](const Pattern::Node& node) { return node.kind == Kind::Literal && node.ch == U'/'; };
    std::vector<char> bad_after(n, 0);  // a character other than '/' can come next
    for (size_t k = n; k-- > 0;) {
      const auto& node = nodes[k];
      if (node.kind == Kind::Branch) {
        for (uint32_t t : node.moves) bad_after[k] |= bad_after[t];
      } else {
        bad_after[k] = node.kind != Kind::Accept && !is_slash(node);
      }
    }
    std::vector<char> bad_before(n, 0);  // a character other than '/' can come just before
    for (size_t k = 0; k < n; ++k) {
      const auto& node = nodes[k];
      switch (node.kind) {
        case Kind::Branch:
          for (uint32_t t : node.moves) bad_before[t] |= bad_before[k];
          break;
        case Kind::Literal:
        case Kind::AnyChar:
        case Kind::Class:
          bad_before[node.next] |= !is_slash(node);
          break;
        case Kind::Star:
        case Kind::Segments:
          for (uint32_t t : node.moves) bad_before[t] = 1;
          break;
        case Kind::Accept:
          break;
      }
    }
    for (size_t k = 0; k < n; ++k)
      if (nodes[k].kind == Kind::Segments && (bad_before[k] || bad_after[nodes[k].moves[0]])) return false;
    return true;
  }

  std::string_view p_;
  Dialect dialect_;
  size_t pos_ = 0;
  Pattern out_;
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern, Dialect dialect) {
  return Compiler(pattern, dialect).run();
}

namespace {

bool in_ranges(const Pattern::CharClass& cls, char32_t c) {
  auto after = std::upper_bound(cls.ranges.begin(), cls.ranges.end(), c,
                                [](char32_t ch, const Pattern::ClassRange& r) { return ch < r.first; });
  return after != cls.ranges.begin() && c <= std::prev(after)->last;
}

// `c` arrives lower-cased when case is ignored; a class may name either case.
bool in_class(const Pattern::CharClass& cls, char32_t c, bool ascii_case_insensitive) {
  bool hit = in_ranges(cls, c);
  if (!hit && ascii_case_insensitive && c >= U'a' && c <= U'z') hit = in_ranges(cls, c - (U'a' - U'A'));
  return hit != cls.negated;
}

// How a node was reached, one bit each. A "**" that matches no segment must
// swallow one of the '/' around it ("a/**/b" matches "a/b", "a/**" matches "a"),
// so beside the plain way there are ways that drop that '/':
enum Way : uint8_t {
  kPlain = 1,
  kSkipNextSlash = 2,   // a "**" matched nothing: the '/' after it is passed over
  kSkippedSlash = 4,    // a '/' was passed over: the "**" it leads to matches nothing
  kWithinSegments = 8,  // a "**" that has matched characters: it can no longer match nothing
};

}  // namespace

bool Pattern::matches(std::string_view path) const {
  if (shape_ == Shape::General) return matches_by_automaton(path);
  const bool matched = matches_by_shape(path);
  if constexpr (kCrossCheck) {
    if (matched != matches_by_automaton(path))
      cross_check_failed("a glob matched by its shape",
                         fmt::format("the {} shape of \"{}\" says {} for \"{}\", the automaton {}",
                                     shape_name(shape_), shape_bytes_, matched, path, !matched));
  }
  return matched;
}

bool Pattern::matches_by_shape(std::string_view path) const {
  switch (shape_) {
    case Shape::Literal:
      return path == shape_bytes_;
    case Shape::Within:
      return path.starts_with(shape_bytes_) &&
             (path.size() == shape_bytes_.size() || path[shape_bytes_.size()] == '/');
    case Shape::EndsWith: {
      const size_t slash = path.rfind('/');
      return path.substr(slash == std::string_view::npos ? 0 : slash + 1).ends_with(shape_bytes_);
    }
    case Shape::Everything:
      return true;
    case Shape::General:
      break;
  }
  return matches_by_automaton(path);
}

// One pass over the path. The live set is one byte of ways per node; moves
// only point to later nodes, so a single sweep in node order both steps over a
// character and follows the moves that come after it.
bool Pattern::matches_by_automaton(std::string_view path) const {
  const size_t n = nodes_.size();
  std::vector<uint8_t> live(n, 0), next(n, 0);
  bool waiting = false;  // some character node is live

  // Follows the moves out of node k in `set`; everything they reach is later.
  auto settle = [&](size_t k, std::vector<uint8_t>& set) {
    const uint8_t ways = set[k];
    const Node& node = nodes_[k];
    switch (node.kind) {
      case Kind::Branch:
        for (uint32_t t : node.moves) set[t] |= ways;
        break;
      case Kind::Literal:
        if (node.ch == U'/') {
          if (ways & kPlain) set[node.next] |= kSkippedSlash;
          if (ways & kSkipNextSlash) set[node.next] |= kPlain;
        }
        waiting |= (ways & kPlain) != 0;
        break;
      case Kind::AnyChar:
      case Kind::Class:
        waiting |= (ways & kPlain) != 0;
        break;
      case Kind::Star:
        if (ways & kPlain) {
          set[node.moves[0]] |= kPlain;
          waiting = true;
        }
        break;
      case Kind::Segments:
        if (ways & (kPlain | kWithinSegments | kSkippedSlash)) set[node.moves[0]] |= kPlain;
        if (ways & kPlain) set[node.moves[0]] |= kSkipNextSlash;
        waiting |= (ways & (kPlain | kWithinSegments)) != 0;
        break;
      case Kind::Accept:
        break;
    }
  };

  live[0] = kPlain;
  for (size_t k = 0; k < n; ++k)
    if (live[k]) settle(k, live);
  size_t pos = 0;
  while (pos < path.size()) {
    if (!waiting) return false;
    waiting = false;
    size_t len = 1;
    char32_t c = text::decode_utf8(path, pos, &len);
    pos += len;
    if (dialect_.ascii_case_insensitive && c >= U'A' && c <= U'Z') c += U'a' - U'A';
    // A character a wildcard may stand for.
    const bool wild = c != U'/' || dialect_.wildcards_cross_separator;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t ways = live[k];
      live[k] = 0;  // `live` becomes the next step's empty set
      if (ways != 0) {
        const Node& node = nodes_[k];
        const bool plain = (ways & kPlain) != 0;
        switch (node.kind) {
          case Kind::Literal:
            if (plain && c == node.ch) next[node.next] |= kPlain;
            break;
          case Kind::AnyChar:
            if (plain && wild) next[node.next] |= kPlain;
            break;
          case Kind::Class:
            if (plain && wild && in_class(classes_[node.cls], c, dialect_.ascii_case_insensitive))
              next[node.next] |= kPlain;
            break;
          case Kind::Star:
            if (plain && wild) next[k] |= kPlain;
            break;
          case Kind::Segments:
            if (ways & (kPlain | kWithinSegments)) next[k] |= kWithinSegments;
            break;
          default:
            break;
        }
      }
      // Every step and move into node k came from node k or an earlier one.
      if (next[k]) settle(k, next);
    }
    std::swap(live, next);
  }
  return (live[n - 1] & kPlain) != 0;  // the accepting node is always the last
}

namespace {

// A state of a pattern's automaton for meets: a node and one of the four ways, numbered as the Way bits
// (way i is bit 1 << i), at node * 4 + way.
constexpr uint32_t kWays = 4;
constexpr uint32_t kPlainWay = 0;
constexpr uint32_t kSkipNextSlashWay = 1;
constexpr uint32_t kSkippedSlashWay = 2;
constexpr uint32_t kWithinSegmentsWay = 3;
// The most pairs of states meets searches; scope patterns are far below it.
constexpr size_t kMaxMeetingPairs = size_t{1} << 22;
constexpr char32_t kLastChar = 0x10FFFF;

using Ranges = std::vector<Pattern::ClassRange>;

bool overlap(const Ranges& a, const Ranges& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].last < b[j].first)
      ++i;
    else if (b[j].last < a[i].first)
      ++j;
    else
      return true;
  }
  return false;
}

// The characters other than '/' among `ranges`, or among those outside them.
Ranges without_slash(const Ranges& ranges, bool negated) {
  Ranges in;
  if (negated) {
    char32_t next = 0;
    for (const auto& r : ranges) {
      if (r.first > next) in.push_back({next, r.first - 1});
      next = r.last + 1;
    }
    if (next <= kLastChar) in.push_back({next, kLastChar});
  } else {
    in = ranges;
  }
  Ranges out;
  for (const auto& r : in) {
    if (r.first < U'/') out.push_back({r.first, std::min<char32_t>(r.last, U'/' - 1)});
    if (r.last > U'/') out.push_back({std::max<char32_t>(r.first, U'/' + 1), r.last});
  }
  return out;
}

}  // namespace

// The matcher's automaton read one state at a time: its moves without a
// character are those `settle` makes in Pattern::matches, its character moves
// those of the sweep there; a path matches both patterns exactly when the
// product of the two automata reaches both accepting states.
class Meeting {
 public:
  explicit Meeting(const Pattern& p) : nodes_(p.nodes_) {
    takes_.resize(nodes_.size());
    for (size_t k = 0; k < nodes_.size(); ++k) {
      const Pattern::Node& node = nodes_[k];
      switch (node.kind) {
        case Kind::Literal:
          takes_[k] = {{node.ch, node.ch}};
          break;
        case Kind::AnyChar:
        case Kind::Star:
          takes_[k] = without_slash({}, true);
          break;
        case Kind::Class:
          takes_[k] = without_slash(p.classes_[node.cls].ranges, p.classes_[node.cls].negated);
          break;
        case Kind::Segments:
          takes_[k] = {{0, kLastChar}};
          break;
        default:
          break;
      }
    }
  }

  size_t states() const { return nodes_.size() * kWays; }
  static uint32_t start() { return kPlainWay; }
  uint32_t accept() const { return static_cast<uint32_t>((nodes_.size() - 1) * kWays + kPlainWay); }

  template <class To>
  void moves(uint32_t state, To&& to) const {
    const uint32_t way = state % kWays;
    const Pattern::Node& node = nodes_[state / kWays];
    auto at = [](uint32_t node_index, uint32_t w) { return node_index * kWays + w; };
    switch (node.kind) {
      case Kind::Branch:
        for (uint32_t t : node.moves) to(at(t, way));
        break;
      case Kind::Literal:
        if (node.ch == U'/' && way == kPlainWay) to(at(node.next, kSkippedSlashWay));
        if (node.ch == U'/' && way == kSkipNextSlashWay) to(at(node.next, kPlainWay));
        break;
      case Kind::Star:
        if (way == kPlainWay) to(at(node.moves[0], kPlainWay));
        break;
      case Kind::Segments:
        if (way != kSkipNextSlashWay) to(at(node.moves[0], kPlainWay));
        if (way == kPlainWay) to(at(node.moves[0], kSkipNextSlashWay));
        break;
      default:
        break;
    }
  }

  // The state a character taken in `state` leads to; none when the state takes no character.
  std::optional<uint32_t> step(uint32_t state) const {
    const uint32_t way = state % kWays;
    const uint32_t k = state / kWays;
    const Pattern::Node& node = nodes_[k];
    switch (node.kind) {
      case Kind::Literal:
      case Kind::AnyChar:
      case Kind::Class:
        if (way == kPlainWay) return node.next * kWays + kPlainWay;
        return std::nullopt;
      case Kind::Star:
        if (way == kPlainWay) return state;
        return std::nullopt;
      case Kind::Segments:
        if (way == kPlainWay || way == kWithinSegmentsWay) return k * kWays + kWithinSegmentsWay;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  const Ranges& takes(uint32_t state) const { return takes_[state / kWays]; }

 private:
  const std::vector<Pattern::Node>& nodes_;
  std::vector<Ranges> takes_;  // per node: the characters it takes
};

bool Pattern::meets(const Pattern& other) const {
  const auto plain = [](const Dialect& d) {
    return !d.ascii_case_insensitive && !d.wildcards_cross_separator && !d.backslash_literal;
  };
  if (!plain(dialect_) || !plain(other.dialect_)) return true;
  const Meeting a(*this);
  const Meeting b(other);
  const size_t width = b.states();
  if (a.states() * width > kMaxMeetingPairs) return true;
  std::vector<bool> seen(a.states() * width, false);
  std::vector<std::pair<uint32_t, uint32_t>> todo;
  auto visit = [&](uint32_t x, uint32_t y) {
    const size_t at = size_t{x} * width + y;
    if (seen[at]) return;
    seen[at] = true;
    todo.emplace_back(x, y);
  };
  visit(Meeting::start(), Meeting::start());
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x == a.accept() && y == b.accept()) return true;
    a.moves(x, [&](uint32_t to) { visit(to, y); });
    b.moves(y, [&](uint32_t to) { visit(x, to); });
    const std::optional<uint32_t> ax = a.step(x);
    const std::optional<uint32_t> by = b.step(y);
    if (ax && by && overlap(a.takes(x), b.takes(y))) visit(*ax, *by);
  }
  return false;
}

}  // namespace kiv::core::glob
