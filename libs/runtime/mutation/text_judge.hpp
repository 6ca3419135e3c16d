// What a file's bytes show of a planned change once other writers may have
// changed it too: a recover of a write that met neither of its planned texts
// decides from this whether the write stood, never stood, or cannot be told.
//
// The change is the part of the after text that differs from the before text,
// widened to whole lines (an insertion or a deletion, which changes no line
// of one of the two texts, to the lines on both sides of where it stands). A
// file shows a text's change when it holds that text's changed lines kept
// whole together with everything before them, or together with everything
// after them: another writer's edit elsewhere in the file, before the change
// or after it (a line appended, say), keeps it shown; an edit inside the
// changed lines or on both sides of them does not. A kept part counts only
// where the other planned text does not hold it too, so that an untouched
// before text never shows an after text's change, nor the reverse.
//
// An insertion or a deletion can often stand in more than one place (the
// inserted text ends like the bytes before it): every place it could stand is
// tried, and one that shows the change is enough.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::runtime::mutation {

struct TextShows {
  bool change = false;  // the file shows the after text's change
  bool before = false;  // the file shows the before text (the change never written)
};

// What `current` (none: no file there) shows of the change from `before` (none: a new file) to `after`.
// A file the change creates shows it when it holds the after text whole with anything before or after
// it; no file shows the before text of a new file, and no other.
TextShows judge_text(std::optional<std::string_view> before, std::string_view after,
                     std::optional<std::string_view> current);

}  // namespace kiv::runtime::mutation
