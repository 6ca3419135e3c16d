/*
 * Converts between absolute paths and file URLs. Encoding is left to core::file_url, while
 * decoding is done here in a fixed order: scheme, query or fragment, host, dot segments, and
 * percent escapes last. Splitting before decoding means that an escaped separator is never taken
 * for a real one.
 */
#include "source/locator/file_url.hpp"

#include <vector>

#include "core/file_url.hpp"
#include "core/text.hpp"

namespace kiv::source::locator {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign; otherwise the sign is kept, so "%4"
    // and "%zz" stay as written. Decoded bytes are not scanned again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || core::text::equal_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return core::text::equal_ignoring_ascii_case(s, ".%2e") ||
           core::text::equal_ignoring_ascii_case(s, "%2e.");
  return s.size() == 6 && core::text::equal_ignoring_ascii_case(s, "%2e%2e");
}

core::Error not_local() {
  return core::Error::invalid_input("file locator must identify a local absolute path");
}

}  // namespace

std::optional<std::string> file_url_for_path(const std::filesystem::path& path) {
  return core::file_url::for_path(path.native());
}

core::Result<std::filesystem::path> path_for_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || !core::text::equal_ignoring_ascii_case(url.substr(0, 7), kScheme))
    return core::fail(not_local());
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos)
    return core::fail(core::Error::invalid_input("file locator must not contain query or fragment"));
  // A backslash ends the host and separates segments just as a slash does.
  const size_t slash = rest.find_first_of("/\\");
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !core::text::equal_ignoring_ascii_case(host, "localhost"))
    return core::fail(not_local());
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // Segments after the leading separator, with "." and ".." resolved as a URL parser does.
  std::vector<std::string_view> segments;
  size_t pos = raw_path.empty() ? 0 : 1;
  // The position may equal the size, so that a trailing separator yields a last, empty segment:
  // "/a/" gives "a" and "", and the path keeps its final slash.
  while (pos <= raw_path.size() && !raw_path.empty()) {
    size_t end = raw_path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = raw_path.size();
    std::string_view seg = raw_path.substr(pos, end - pos);
    const bool last = end == raw_path.size();
    if (is_double_dot(seg)) {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a folder, and the empty segment keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string path = segments.empty() ? "/" : "";
  for (std::string_view seg : segments) {
    const std::string decoded = percent_decode(seg);
    // A decoded separator or NUL would name another file than the URL shows.
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
      return core::fail(not_local());
    path.push_back('/');
    path.append(decoded);
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace kiv::source::locator
