#include "runtime/mutation/text_judge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/hash_index.hpp"
#include "runtime/mutation/line_diff.hpp"

namespace kiv::runtime::mutation {
namespace {

// The lines of the texts judged together by id: equal lines, equal ids. Two ids stand for the start
// and the end of a file, which no line has.
constexpr uint32_t kFileStart = 0;
constexpr uint32_t kFileEnd = 1;
constexpr uint32_t kNoLine = UINT32_MAX;

class LineIds {
 public:
  uint32_t intern(std::string_view line) {
    const auto [number, added] = index_.insert(line, [&](uint32_t k) { return lines_[k]; });
    if (added) lines_.push_back(line);
    return number + 2;
  }
  // The id of `line`, kNoLine when no text holds it.
  uint32_t find(std::string_view line) const {
    const uint32_t number = index_.find(line, [&](uint32_t k) { return lines_[k]; });
    return number == core::HashIndex::kNone ? kNoLine : number + 2;
  }

 private:
  core::HashIndex index_;
  std::vector<std::string_view> lines_;
};

// A text's lines, each up to and with its line feed; `open` is the last one when it has none.
struct Lines {
  std::vector<uint32_t> ids;
  std::string_view open;
};

Lines lines_of(std::string_view text, LineIds& ids) {
  Lines lines;
  for (size_t at = 0; at < text.size();) {
    const size_t feed = text.find('\n', at);
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.ids.push_back(ids.intern(text.substr(at, end - at)));
    if (feed == std::string_view::npos) lines.open = text.substr(at);
    at = end;
  }
  return lines;
}

// What an open last line may meet in another text and still be whole: itself, or itself with a line
// break (LF or CRLF). The ids of those any text holds, itself first.
std::vector<uint32_t> open_forms(const Lines& lines, const LineIds& ids) {
  if (lines.open.empty()) return {};
  std::vector<uint32_t> forms{lines.ids.back()};
  for (std::string_view ending : {"\n", "\r\n"}) {
    const uint32_t id = ids.find(std::string(lines.open) + std::string(ending));
    if (id != kNoLine) forms.push_back(id);
  }
  return forms;
}

// The ids of `lines` as compared with `other`: an open last line takes the first of its forms that
// `other` holds (it meets a line break there, or ends `other` too).
std::vector<uint32_t> compared_with(const Lines& lines, std::span<const uint32_t> forms,
                                    std::span<const uint32_t> other) {
  std::vector<uint32_t> ids = lines.ids;
  for (uint32_t form : forms) {
    if (std::find(other.begin(), other.end(), form) == other.end()) continue;
    ids.back() = form;
    break;
  }
  return ids;
}

// Where a hunk of the change stands in one of its texts: its lines [begin, end) there or, where it has
// none there, the points begin..end (point k stands before line k) at which the lines beside it meet.
// One that could stand in several places spans them all.
struct Place {
  size_t begin = 0;
  size_t end = 0;
  bool lines = false;
};

struct Places {
  std::vector<Place> before;
  std::vector<Place> after;
};

Places places_of(const LineDiff& change, std::span<const uint32_t> before, std::span<const uint32_t> after) {
  Places places;
  const std::vector<LineHunk>& hunks = change.hunks;
  for (size_t k = 0; k < hunks.size(); ++k) {
    const LineHunk& h = hunks[k];
    const bool first = k == 0, last = k + 1 == hunks.size();
    if (h.from_begin == h.from_end) {
      const Slide s = slide_of(after, h.to_begin, h.to_end, first ? 0 : hunks[k - 1].to_end,
                               last ? after.size() : hunks[k + 1].to_begin);
      places.after.push_back({h.to_begin - s.up, h.to_end + s.down, true});
      places.before.push_back({h.from_begin - s.up, h.from_begin + s.down, false});
    } else if (h.to_begin == h.to_end) {
      const Slide s = slide_of(before, h.from_begin, h.from_end, first ? 0 : hunks[k - 1].from_end,
                               last ? before.size() : hunks[k + 1].from_begin);
      places.before.push_back({h.from_begin - s.up, h.from_end + s.down, true});
      places.after.push_back({h.to_begin - s.up, h.to_begin + s.down, false});
    } else {
      places.before.push_back({h.from_begin, h.from_end, true});
      places.after.push_back({h.to_begin, h.to_end, true});
    }
  }
  return places;
}

// One hunk of a diff of a planned text to the file: it replaces the text's lines [begin, end) (puts
// lines at begin, when none) with `added` lines, and could stand `slide` lines earlier or later.
struct Edit {
  size_t begin = 0;
  size_t end = 0;
  size_t added = 0;
  Slide slide;

  bool inserts() const { return begin == end; }
  // The first line (point, for an insertion) it could take, and the last point it could reach.
  size_t lowest() const { return begin - slide.up; }
  size_t highest() const { return end + slide.down; }
};

// Of a list of spans in order that never cross, those that may meet [from, to].
template <class T, class Low, class High>
std::span<const T> meeting(const std::vector<T>& list, size_t from, size_t to, Low low, High high) {
  const auto first =
      std::lower_bound(list.begin(), list.end(), from, [&](const T& x, size_t at) { return high(x) < at; });
  auto last = first;
  while (last != list.end() && low(*last) <= to) ++last;
  return {first, last};
}

// A polynomial hash of a run of line ids, modulo 2^61 - 1.
constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 0x1f3d5b79a2c4e68bULL % kModulus;
uint64_t times(uint64_t x, uint64_t y) {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
  const uint64_t folded = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}
uint64_t then(uint64_t hash, uint32_t id) {
  const uint64_t next = times(hash, kBase) + id + 1;
  return next >= kModulus ? next - kModulus : next;
}

// One planned text beside the file: a line diff of the one to the other, what it shows of the text and
// whether the file could be that text that others changed.
class Frame {
 public:
  Frame(const Lines& text, std::span<const uint32_t> forms, std::vector<Place> places, const Lines& file)
      : text_(text), forms_(forms), places_(std::move(places)), file_(file) {
    const std::vector<uint32_t> compared = compared_with(text, forms, file.ids);
    const LineDiff diff = diff_lines(compared, file.ids);
    exact_ = diff.exact;
    const std::vector<LineHunk>& hunks = diff.hunks;
    for (size_t k = 0; k < hunks.size(); ++k) {
      const LineHunk& h = hunks[k];
      const bool first = k == 0, last = k + 1 == hunks.size();
      Slide slide;
      if (h.from_begin == h.from_end)
        slide = slide_of(file.ids, h.to_begin, h.to_end, first ? 0 : hunks[k - 1].to_end,
                         last ? file.ids.size() : hunks[k + 1].to_begin);
      else if (h.to_begin == h.to_end)
        slide = slide_of(compared, h.from_begin, h.from_end, first ? 0 : hunks[k - 1].from_end,
                         last ? compared.size() : hunks[k + 1].from_begin);
      edits_.push_back({h.from_begin, h.from_end, h.to_end - h.to_begin, slide});
    }
  }

  // Whether the file shows the text: no edit, wherever it could stand, touches a place, and each place
  // has the text on one side of it kept whole, up to the next place or the file's end.
  bool shown() const {
    if (!exact_) return false;
    for (const Edit& edit : edits_)
      for (const Place& place : places_near(edit.lowest(), edit.highest()))
        if (disturbs(place, edit)) return false;
    const size_t n = text_.ids.size();
    for (size_t k = 0; k < places_.size(); ++k) {
      const Place& place = places_[k];
      const size_t prev_end = k == 0 ? 0 : places_[k - 1].end;
      const size_t next_begin = k + 1 == places_.size() ? n : places_[k + 1].begin;
      using Point = ptrdiff_t;
      const bool left = !edited(prev_end, place.begin, k == 0 ? 0 : static_cast<Point>(prev_end) + 1,
                                static_cast<Point>(place.begin));
      const bool right = !edited(place.end, next_begin, static_cast<Point>(place.end),
                                 static_cast<Point>(next_begin) - (k + 1 == places_.size() ? 0 : 1));
      if (!left && !right) return false;
    }
    return true;
  }

  // Whether the file could be the text as others changed it: by the edits of the diff, each put where
  // it touches no place as a hand edit may; or by any edits that leave every place's lines whole.
  bool could_be() const { return by_edits() || by_places(); }

 private:
  std::span<const Place> places_near(size_t from, size_t to) const {
    return meeting(
        places_, from, to, [](const Place& p) { return p.begin; }, [](const Place& p) { return p.end; });
  }

  // Whether `edit`, at any place it could stand, touches `place`: a changed line, a point between
  // them, or, where lines meet, either line beside it or the point.
  static bool disturbs(const Place& place, const Edit& edit) {
    const size_t low = edit.lowest(), high = edit.highest();
    if (edit.inserts()) {
      return place.lines ? std::max(low, place.begin + 1) < std::min(high + 1, place.end)
                         : std::max(low, place.begin) <= std::min(high, place.end);
    }
    return place.lines ? low < place.end && high > place.begin : low <= place.end && high >= place.begin;
  }

  // Whether an edit touches the lines [from, to) or puts lines at a point first..last (none when
  // first > last).
  bool edited(size_t from, size_t to, ptrdiff_t first, ptrdiff_t last) const {
    const auto low =
        static_cast<size_t>(std::max<ptrdiff_t>(0, std::min(static_cast<ptrdiff_t>(from), first)));
    const auto high = static_cast<size_t>(std::max(static_cast<ptrdiff_t>(to), last));
    const auto edits = meeting(
        edits_, low, high, [](const Edit& e) { return e.lowest(); },
        [](const Edit& e) { return e.highest(); });
    for (const Edit& edit : edits) {
      if (edit.inserts()) {
        if (std::max(static_cast<ptrdiff_t>(edit.lowest()), first) <=
            std::min(static_cast<ptrdiff_t>(edit.highest()), last))
          return true;
      } else if (edit.lowest() < to && edit.highest() > from) {
        return true;
      }
    }
    return false;
  }

  bool by_edits() const {
    if (!exact_) return true;
    for (const Edit& edit : edits_) {
      const auto near = places_near(edit.lowest(), edit.highest());
      if (edit.slide.up == 0 && edit.slide.down == 0) {
        for (const Place& place : near)
          if (touched_by_hand(place, edit)) return false;
        continue;
      }
      if (!free_move(near, edit)) return false;
    }
    return true;
  }

  // Whether `edit` where the diff has it touches `place` as a hand edit may not: a changed line or a point
  // between them; where lines meet, the point, or an edit across it, or one beside it that puts more
  // lines there than it takes (some of them may stand at the point).
  static bool touched_by_hand(const Place& place, const Edit& edit) {
    if (edit.inserts())
      return place.lines ? place.begin < edit.begin && edit.begin < place.end
                         : place.begin <= edit.begin && edit.begin <= place.end;
    if (edit.begin < place.end && edit.end > place.begin) return true;
    const bool grows = edit.added > edit.end - edit.begin;
    return !place.lines && grows && (edit.begin == place.end || edit.end == place.begin);
  }

  // Whether an insertion or a deletion that could stand in several places has one where it touches
  // no place (as touched_by_hand, which for these is a set of moves per place).
  static bool free_move(std::span<const Place> near, const Edit& edit) {
    using Move = ptrdiff_t;
    const auto t0 = static_cast<Move>(edit.begin), t1 = static_cast<Move>(edit.end);
    std::vector<std::pair<Move, Move>> taken;
    for (const Place& place : near) {
      const auto b = static_cast<Move>(place.begin), e = static_cast<Move>(place.end);
      if (edit.inserts())
        taken.push_back(place.lines ? std::pair{b - t0 + 1, e - t0 - 1} : std::pair{b - t0, e - t0});
      else
        taken.push_back({b - t1 + 1, e - t0 - 1});
    }
    std::sort(taken.begin(), taken.end());
    Move next = -static_cast<Move>(edit.slide.up);
    for (const auto& [from, to] : taken) {
      if (to < next) continue;
      if (from > next) break;
      next = to + 1;
    }
    return next <= static_cast<Move>(edit.slide.down);
  }

  // Whether every place's lines (the lines that meet, where it has none) stand somewhere in the file,
  // an open last line of the text there with a line break or without.
  bool by_places() const {
    std::vector<uint32_t> text{kFileStart};
    text.insert(text.end(), text_.ids.begin(), text_.ids.end());
    text.push_back(kFileEnd);
    std::vector<uint32_t> file{kFileStart};
    file.insert(file.end(), file_.ids.begin(), file_.ids.end());
    file.push_back(kFileEnd);
    const size_t open_at = forms_.empty() ? SIZE_MAX : text_.ids.size();  // index in `text`

    // Per place, the hashes of its forms, by length.
    std::vector<std::pair<size_t, uint64_t>> wanted;  // (length, hash), one or more per place
    std::vector<std::vector<size_t>> forms_of(places_.size());
    for (size_t k = 0; k < places_.size(); ++k) {
      const Place& p = places_[k];
      const size_t from = p.lines ? p.begin + 1 : p.begin, to = p.lines ? p.end + 1 : p.end + 2;
      const bool open = from <= open_at && open_at < to;
      for (size_t f = 0; f < (open ? forms_.size() : 1); ++f) {
        uint64_t hash = 0;
        for (size_t i = from; i < to; ++i) hash = then(hash, i == open_at ? forms_[f] : text[i]);
        forms_of[k].push_back(wanted.size());
        wanted.emplace_back(to - from, hash);
      }
    }
    std::vector<bool> found(wanted.size(), false);
    std::vector<uint64_t> prefix(file.size() + 1, 0), power(file.size() + 1, 1);
    for (size_t i = 0; i < file.size(); ++i) {
      prefix[i + 1] = then(prefix[i], file[i]);
      power[i + 1] = times(power[i], kBase);
    }
    std::vector<size_t> order(wanted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return wanted[x] < wanted[y]; });
    // One pass over the file per length; past the budget, what is left counts as found.
    size_t budget = (file.size() + 64) * (8 + 2 * static_cast<size_t>(std::bit_width(file.size())));
    for (size_t at = 0; at < order.size();) {
      const size_t length = wanted[order[at]].first;
      size_t end = at;
      while (end < order.size() && wanted[order[end]].first == length) ++end;
      const std::span<const size_t> group(order.data() + at, end - at);  // sorted by hash
      at = end;
      if (length > file.size()) continue;
      if (budget < file.size()) {
        for (size_t f : group) found[f] = true;
        continue;
      }
      budget -= file.size();
      for (size_t i = 0; i + length <= file.size(); ++i) {
        uint64_t window = prefix[i + length] + kModulus - times(prefix[i], power[length]);
        if (window >= kModulus) window -= kModulus;
        auto hit = std::lower_bound(group.begin(), group.end(), window,
                                    [&](size_t f, uint64_t hash) { return wanted[f].second < hash; });
        for (; hit != group.end() && wanted[*hit].second == window; ++hit) found[*hit] = true;
      }
    }
    return std::all_of(forms_of.begin(), forms_of.end(), [&](const std::vector<size_t>& forms) {
      return std::any_of(forms.begin(), forms.end(), [&](size_t f) { return found[f]; });
    });
  }

  const Lines& text_;
  std::span<const uint32_t> forms_;
  std::vector<Place> places_;
  const Lines& file_;
  std::vector<Edit> edits_;
  bool exact_ = true;
};

}  // namespace

TextShows judge_text(std::optional<std::string_view> before, std::string_view after,
                     std::optional<std::string_view> current) {
  if (!current) return {.change = false, .before = !before};
  if (*current == after) return {.change = true, .before = before && *before == after};
  if (before && *current == *before) return {.change = false, .before = true};
  if (before && *before == after) return {};
  // An empty new file has no line to show it by.
  if (!before && after.empty()) return {};

  LineIds ids;
  const Lines was = lines_of(before.value_or(std::string_view()), ids);
  const Lines now = lines_of(after, ids);
  const Lines file = lines_of(*current, ids);
  const std::vector<uint32_t> was_forms = open_forms(was, ids), now_forms = open_forms(now, ids);
  const std::vector<uint32_t> was_ids = compared_with(was, was_forms, now.ids);
  const std::vector<uint32_t> now_ids = compared_with(now, now_forms, was.ids);
  const LineDiff change = diff_lines(was_ids, now_ids);
  // A change that could not be told apart line by line has no places to judge it by.
  if (!change.exact || change.hunks.empty()) return {};
  Places places = places_of(change, was_ids, now_ids);

  const Frame written(now, now_forms, std::move(places.after), file);
  if (!before) return {.change = written.shown(), .before = false};
  const Frame unwritten(was, was_forms, std::move(places.before), file);
  const bool shows_change = written.shown(), shows_before = unwritten.shown();
  return {.change = shows_change && !unwritten.could_be(), .before = shows_before && !written.could_be()};
}

}  // namespace kiv::runtime::mutation
