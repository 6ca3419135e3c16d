// File URLs (RFC 8089) of absolute paths, as text. The URL of a file is the
// key under which the store knows a file source, so its bytes must never
// change: the percent-encoding set below is pinned (the source layer's golden
// tests freeze it).
//
// Each path component is percent-encoded byte by byte (upper-case hex) when the
// byte is a control character, space, DEL, not ASCII, or one of " # % < > ? `
// \ { }; every other byte is written as it is. Components are joined with "/";
// empty and "." components are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::core::file_url {

// "file:///a/b%20c" for /a/b c; nothing for a path that does not start with "/".
std::optional<std::string> for_path(std::string_view absolute);

// The URL of the file `relative` names below the folder `root` (an absolute
// path): nothing unless `relative` is a non-empty path of "/"-separated
// components with no root and no ".." (empty and "." components are dropped,
// as for_path drops them). It is how a project-relative path a user writes
// names the file URL the store keys its sources by.
std::optional<std::string> for_project_path(std::string_view root, std::string_view relative);

// The key of a record that its source keys by the file's URL, when
// `reference` names it by the file's path below `root`: a whole document's
// key is the URL ("docs/adr/0001-x.md"); with `anchored`, a section's is the
// URL of the part before the last "#", then that "#" and the anchor
// ("PLAN.md#report-the-totals"). None when the reference is no such path (a
// URL or another key of its own, a path leaving the folder).
std::optional<std::string> project_reference_key(std::string_view root, std::string_view reference,
                                                 bool anchored);

}  // namespace kiv::core::file_url
