// Where a path leads, links followed, even when the file it names is not
// there: the answer a containment check needs for a path that does not
// resolve, so that a link pointing out of an allowed place is judged by its
// target whether or not that target exists. std::filesystem::weakly_canonical
// stops at a link whose target is missing and keeps the link's own name,
// which lies where the link does, not where it points.
#pragma once

#include <expected>
#include <filesystem>

namespace kiv::platform {

// `path` (absolute) with every link among its components replaced by its
// target, in order, as the system would walk it ("a/link/.." is the parent
// of the link's target); from the first component that does not exist on,
// the rest as written, made normal. The system's error number when a
// component cannot be inspected or read as a link, when a component that is
// no directory has components after it (ENOTDIR), and ELOOP after 40 links.
std::expected<std::filesystem::path, int> follow_links(const std::filesystem::path& path);

}  // namespace kiv::platform
