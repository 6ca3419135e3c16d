#include "source/indexer/file_versions.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/codec/record.hpp"
#include "core/secrets/sensitive_category.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::source::indexer {
namespace {

// A cache of another classifier policy knows versions screened by other rules.
std::string header() {
  return fmt::format("kiv source file versions 1 policy {}\n", core::secrets::kSecretPolicyVersion);
}

// Far beyond what the files of any project need.
constexpr uint64_t kMaxCacheBytes = uint64_t{64} << 20;

template <class T>
bool read_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && at == end;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string FileVersions::text_of(const std::map<std::string, KnownFileVersion, std::less<>>& versions) {
  std::string text = header();
  for (const auto& [id, v] : versions)
    text += fmt::format("{} {} {} {} {} {} {}\n", id, v.fingerprint, v.identity.device, v.identity.inode,
                        v.identity.size, v.identity.modified_ns, v.identity.changed_ns);
  return text;
}

std::optional<std::map<std::string, KnownFileVersion, std::less<>>> FileVersions::read_text(
    std::string_view text) {
  const std::string expected = header();
  if (!text.starts_with(expected)) return std::nullopt;
  text.remove_prefix(expected.size());
  std::map<std::string, KnownFileVersion, std::less<>> out;
  if (text.empty()) return out;
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  for (std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    if (f.size() != 7 || !core::ulid::is_valid(f[0]) || !f[1].starts_with("sha256:") ||
        !core::text::is_hex(f[1].substr(7), 64))
      return std::nullopt;
    KnownFileVersion v{.fingerprint = std::string(f[1])};
    if (!read_number(f[2], v.identity.device) || !read_number(f[3], v.identity.inode) ||
        !read_number(f[4], v.identity.size) || !read_number(f[5], v.identity.modified_ns) ||
        !read_number(f[6], v.identity.changed_ns))
      return std::nullopt;
    if (!out.emplace(std::string(f[0]), std::move(v)).second) return std::nullopt;
  }
  return out;
}

FileVersions FileVersions::load(const std::filesystem::path& database) {
  FileVersions out;
  if (database.empty()) return out;
  out.path_ = database.native() + std::string(kFileVersionsSuffix);
  auto fd = platform::open_no_follow(out.path_, O_RDONLY | O_NONBLOCK);
  if (!fd) return out;
  auto text = access::read_capped(std::move(*fd), kMaxCacheBytes);
  if (!text) return out;
  if (auto versions = read_text(*text)) out.found_ = std::move(*versions);
  return out;
}

const KnownFileVersion* FileVersions::find(std::string_view source_id) const {
  auto it = found_.find(source_id);
  return it == found_.end() ? nullptr : &it->second;
}

void FileVersions::keep(const std::string& source_id, KnownFileVersion version) {
  if (path_.empty()) return;
  kept_.insert_or_assign(source_id, std::move(version));
}

void FileVersions::save() const {
  if (path_.empty() || kept_ == found_) return;
  // A save stopped between its staged copy and the rename leaves that copy
  // beside the store, under a dot name the ignore block does not cover: each
  // save removes such copies first. The file is only a cache, so a save running
  // at the same time whose copy goes with them loses no more than its update.
  const std::filesystem::path path(path_);
  const std::filesystem::path parent = path.parent_path();
  if (auto directory = platform::open_file(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY))
    (void)platform::remove_staged_files_at(directory->get(), {path.filename().string()});
  (void)platform::atomic_replace(path_, text_of(kept_));
}

}  // namespace kiv::source::indexer
