/*
 * Turns a manifest's source entry into a file or Git locator, and a locator back into its checked
 * text form. File paths, written plainly or as URLs, all pass through one check that follows links
 * on disk and demands an authorized root. Git paths are judged by their text alone, since they
 * name entries in a commit and not files on disk.
 */
#include "source/locator/source_locator.hpp"

#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "source/locator/file_url.hpp"

namespace kiv::source::locator {
namespace {

namespace fs = std::filesystem;

// Splits a relative "/"-path into its components, "." and empty ones dropped;
// nothing for a path that is empty, absolute or holds "..".
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> out;
  // Runs while pos <= size, so a trailing slash yields one last empty part, which is dropped.
  // "./ledger//plan.md" gives "ledger" and "plan.md". The parts are views into `path`, which must
  // outlive them.
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    // Refused even where it would stay inside, as in "a/../b"; nothing is folded.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
  }
  // May be an empty list, as for ".", so callers test for that as well.
  return out;
}

core::Error outside_project() {
  return core::Error::rule_violation("Git source path must stay inside the project");
}

bool has_parent_component(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

}  // namespace

core::Result<FileLocator> resolve_file_path(const fs::path& project_root,
                                            const manifest::ProjectConfig& config, const fs::path& path) {
  // Must come before canonical(), which would resolve ".." away. Whole components are compared, so
  // a name like "a..b" passes.
  if (has_parent_component(path))
    return core::fail(core::Error::rule_violation("source path contains parent traversal"));
  const fs::path joined = path.is_absolute() ? path : project_root / path;
  std::error_code ec;
  // Resolves links and fails if the file does not exist. A link inside the project is therefore
  // judged by where it leads.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return core::fail(core::Error::source_unavailable(ec.message()));
  KIV_TRY_ASSIGN(std::vector<fs::path> roots, manifest::resolve_authorized_roots(config, project_root));
  for (const fs::path& root : roots)
    if (manifest::is_within(canonical, root)) return FileLocator{std::move(canonical)};
  return core::fail(core::Error::rule_violation("source is outside authorized roots"));
}

core::Result<SourceLocator> parse_locator(const fs::path& project_root, const manifest::ProjectConfig& config,
                                          const manifest::SourceSpec& spec) {
  // A path takes precedence when the entry has a locator too.
  if (spec.path) {
    KIV_TRY_ASSIGN(FileLocator file, resolve_file_path(project_root, config, *spec.path));
    return SourceLocator(std::move(file));
  }
  if (!spec.locator) return core::fail(core::Error::invalid_input("missing locator"));
  const std::string& text = *spec.locator;
  if (text.size() > 6 && text.starts_with("file://")) {
    KIV_TRY_ASSIGN(fs::path path, path_for_file_url(text));
    KIV_TRY_ASSIGN(FileLocator file, resolve_file_path(project_root, config, path));
    return SourceLocator(std::move(file));
  }
  if (!text.starts_with("git://"))
    return core::fail(core::Error::unsupported_op("V1 supports file:// and git:// sources"));
  const std::string_view rest = std::string_view(text).substr(6);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos)
    return core::fail(
        core::Error::invalid_input("Git locator syntax is git://<ref>:<project-relative-path>"));
  const std::string_view rev = rest.substr(0, colon);
  const std::string_view path = rest.substr(colon + 1);
  bool white = false;
  for (size_t i = 0; i < rev.size() && !white;) {
    size_t n = 0;
    // Decodes whole characters, so whitespace of several bytes is caught too; `n` is how many
    // bytes to step over.
    white = core::text::is_unicode_whitespace(core::text::decode_utf8(rev, i, &n));
    i += n;
  }
  // Git would take a revision with a leading "-" for an option.
  if (rev.empty() || rev.front() == '-' || white)
    return core::fail(core::Error::invalid_input("invalid Git revision"));
  auto components = relative_components(path);
  if (!components || components->empty()) return core::fail(outside_project());
  // The components served only as a check; the path is kept as written.
  return SourceLocator(GitLocator{std::string(rev), std::string(path)});
}

core::Result<std::string> check_source_location(const SourceLocator& locator) {
  if (const auto* file = std::get_if<FileLocator>(&locator)) {
    auto url = file_url_for_path(file->path);
    if (!url) return core::fail(core::Error::invalid_input("invalid file locator"));
    return std::move(*url);
  }
  const auto& git = std::get<GitLocator>(locator);
  // Checked again because a GitLocator can be built without parse_locator.
  auto components = relative_components(git.path);
  if (!components || components->empty()) return core::fail(outside_project());
  std::string out = "git://" + git.rev + ":";
  for (size_t i = 0; i < components->size(); ++i) {
    if (!core::text::is_valid_utf8((*components)[i]))
      return core::fail(core::Error::invalid_input("Git path must be UTF-8"));
    if (i) out += '/';
    out += (*components)[i];
  }
  return out;
}

}  // namespace kiv::source::locator
