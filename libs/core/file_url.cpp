#include "core/file_url.hpp"

namespace kiv::core::file_url {
namespace {

bool needs_escape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '\\':  // a URL parser reads it as '/' in file URLs
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> for_path(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  bool any = false;
  for (size_t pos = 1; pos <= raw.size();) {
    size_t end = raw.find('/', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view part = raw.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    out.push_back('/');
    any = true;
    for (unsigned char c : part) {
      if (needs_escape(c)) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  if (!any) out.push_back('/');
  return out;
}

std::optional<std::string> for_project_path(std::string_view root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  bool named = false;
  for (size_t pos = 0; pos <= relative.size();) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(pos, end - pos);
    pos = end + 1;
    if (part == "..") return std::nullopt;
    named = named || (!part.empty() && part != ".");
  }
  if (!named) return std::nullopt;
  std::string path(root);
  path += '/';
  path += relative;
  return for_path(path);
}

std::optional<std::string> project_reference_key(std::string_view root, std::string_view reference,
                                                 bool anchored) {
  std::string_view path = reference;
  std::string_view anchor;
  if (anchored) {
    const size_t hash = reference.rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    path = reference.substr(0, hash);
    anchor = reference.substr(hash);
  }
  if (path.find("://") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> url = for_project_path(root, path);
  if (url) url->append(anchor);
  return url;
}

}  // namespace kiv::core::file_url
