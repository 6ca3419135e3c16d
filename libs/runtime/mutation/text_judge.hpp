// What a file's bytes show of a planned change once other writers may have
// changed it too: a recover of a write that met neither of its planned texts
// decides from this whether the write stood, never stood, or cannot be told.
//
// The change is judged place by place. A line diff of the before text to the
// after text (line_diff.hpp) gives its hunks; a hunk's place in either text
// is its lines there or, where it has none there (lines inserted or deleted
// in the other), the point where the lines beside it meet, which holds those
// two lines with it. An insertion or a deletion that could stand in several
// places (its lines equal those it would pass) has all of them as its place.
//
// A planned text shows in the file when a line diff of that text to the file
// leaves each place as it is and keeps the text on one side of each place
// whole, up to the next place or the file's end: other writers' edits between
// places, or beside a changed line, leave the text shown; an edit of a changed
// line or between its lines, or one that touches the lines that meet where
// lines were inserted or deleted, does not, and neither does an edit that
// could stand in several places, one of them such.
//
// The file could be a planned text that others changed when
// - the diff of that text to the file, each of its edits put somewhere it
//   could stand, leaves every place as it is, where the lines beside a meeting
//   point may be removed or replaced by no more lines than they were (a hand
//   edit of a line beside a deletion) but no line may be put between them; or
// - every place's lines (where it has none, the lines that meet there) occur
//   in the file somewhere: what any number of edits that leave the places
//   alone makes of that text.
//
// The change is there when the file shows the after text and could not be
// the before text; it never was when the file shows the before text and could
// not be the after text; where the bytes fit both, or neither, it cannot be
// told. Lines end at their line feed, so a CRLF file is judged line by line as
// any other; an open last line (no line break) that meets a line break in the
// file is kept whole.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::runtime::mutation {

struct TextShows {
  bool change = false;  // the file holds the after text's change
  bool before = false;  // the file holds the before text (the change never written)
};

// What `current` (none: no file there) shows of the change from `before` (none: a new file) to `after`.
// A file that holds one planned text exactly is that text. A file the change creates shows it when it
// shows the after text as above (its one place is the whole text); no file shows the before text of a
// new file, and no other.
TextShows judge_text(std::optional<std::string_view> before, std::string_view after,
                     std::optional<std::string_view> current);

}  // namespace kiv::runtime::mutation
