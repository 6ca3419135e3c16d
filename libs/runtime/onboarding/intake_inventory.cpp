/*
 * Lists a project directory as sorted files with sizes and, for small text formats, digests, and
 * hashes that list together with the Git facts. One inventory and one reader are passed through
 * the whole recursion, so the file limit counts the entire tree. Content refused by the screen
 * becomes a finding and the walk goes on, while other errors end it. Walk order and field order
 * both enter the fingerprint, so changing either makes unchanged directories stop matching their
 * saved drafts.
 */
#include "runtime/onboarding/intake_inventory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/codec/record_layout.hpp"
#include "core/error_details.hpp"
#include "core/hash.hpp"
#include "source/access/exact_read.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::core::codec {

using runtime::onboarding::FileFact;

// The fingerprint hashes the files in this field order.
KIV_RECORD_LAYOUT(FileFact, .fields = {field<&R::path>(), field<&R::bytes>(), field<&R::sha256>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::onboarding {
namespace fs = std::filesystem;
namespace {

// Folders that usually hold generated, downloaded or private material.
constexpr std::array<std::string_view, 14> kSkippedNames = {
    ".git",   ".kiv", ".kimi",  "build",  ".venv", ".next",       ".codex",
    ".local", "dist", "target", ".cache", "venv",  "__pycache__", "node_modules"};
// Matched without the dot and by exact case: notes.md is hashed, notes.MD is listed by size.
constexpr std::array<std::string_view, 5> kHashedExtensions = {"md", "json", "toml", "yaml", "yml"};

core::Error io_error(const fs::path& path, const std::error_code& ec) {
  return core::Error::io(fmt::format("{}: {}", source::access::path_label(path), ec.message()));
}

// The finding of a screen that refused a file's content; none for any other failure.
std::optional<ContentFinding> content_finding(std::string path, const core::Error& error) {
  // Without this kind and a category there is no finding, and the walk returns the error instead.
  if (error.kind != core::ErrorKind::SensitiveSource) return std::nullopt;
  const auto* details = error.details<core::SensitiveSourceDetails>();
  if (details == nullptr || !details->category) return std::nullopt;
  return ContentFinding{.path = std::move(path),
                        .line = details->location.line,
                        .column = details->location.column,
                        .category = *details->category};
}

bool is_hashed_extension(const fs::path& name) {
  const std::string extension = name.extension().native();
  // A name ending in a dot has the extension ".", which leaves nothing to compare.
  if (extension.size() < 2) return false;
  const std::string_view bare = std::string_view(extension).substr(1);
  return std::ranges::find(kHashedExtensions, bare) != kHashedExtensions.end();
}

}  // namespace

bool is_skipped_intake_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  if (std::ranges::find(kSkippedNames, name) != kSkippedNames.end()) return true;
  if (name.size() > 3 && (name.ends_with(".pem") || name.ends_with(".key"))) return true;
  // Matches anywhere in the name, so a folder called old-secrets is passed over with all it holds.
  return name.find("credentials") != std::string_view::npos || name.find("secrets") != std::string_view::npos;
}

core::Status walk_project_files(const fs::path& root, const fs::path& directory, int level,
                                IntakeInventory& inventory, source::locator::SnapshotReader& reader) {
  std::vector<FileFact>& files = inventory.files;
  // Level 12 is still listed; a folder at level 13 fails the walk even if it is empty.
  if (level > kMaxIntakeDepth)
    return core::fail(
        core::Error::invalid_input("intake directory depth exceeds 12; use an explicit manifest"));
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return core::fail(io_error(directory, ec));
  std::vector<fs::directory_entry> entries;
  // A failed increment also ends the loop, so the check below is what tells a broken listing from
  // a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return core::fail(io_error(directory, ec));
  // Directory iteration has no fixed order, and the fingerprint needs the same order on each run.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });

  for (const fs::directory_entry& entry : entries) {
    const fs::path name = entry.path().filename();
    const std::string label = source::access::path_label(name);
    if (is_skipped_intake_name(label)) continue;
    const fs::file_status link_status = entry.symlink_status(ec);
    if (ec) return core::fail(io_error(entry.path(), ec));
    if (fs::is_symlink(link_status)) continue;
    if (fs::is_directory(link_status)) {
      KIV_TRY(walk_project_files(root, entry.path(), level + 1, inventory, reader));
      continue;
    }
    // Tested before adding, so 20000 files pass and one more fails.
    if (files.size() >= kMaxIntakeFiles)
      return core::fail(
          core::Error::invalid_input("intake exceeds 20000 files; use an explicit source manifest"));
    // Metadata as the system reports it, so a special file is listed with its size rather than refused.
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0)
      return core::fail(io_error(entry.path(), std::error_code(errno, std::system_category())));
    const auto size = static_cast<uint64_t>(st.st_size);
    FileFact fact{.path = source::access::path_label(entry.path().lexically_relative(root)), .bytes = size};
    // The limit is inclusive: 4194304 bytes are hashed, one byte more is listed by size.
    if (size <= kMaxHashedFileBytes && is_hashed_extension(name)) {
      auto bytes = source::reviews::review_source(reader, root, entry.path(), kMaxHashedFileBytes);
      if (bytes) {
        fact.sha256 = core::hash::sha256_hex(*bytes);
      } else if (auto finding = content_finding(fact.path, bytes.error())) {
        // The fact is still added below, without a digest, so the file counts in the inventory and
        // the fingerprint.
        inventory.findings.push_back(std::move(*finding));
      } else {
        return core::fail(std::move(bytes).error());
      }
    }
    files.push_back(std::move(fact));
  }
  return {};
}

core::Result<IntakeInventory> collect_file_inventory(const fs::path& root) {
  IntakeInventory inventory;
  source::locator::SnapshotReader reader(root);
  KIV_TRY(walk_project_files(root, root, 0, inventory, reader));
  return inventory;
}

std::string inventory_fingerprint(const std::vector<FileFact>& files, const core::Json& git) {
  // Builds the array by hand to keep the declared field order of the files; no files and null Git
  // facts give [[],null].
  std::string text = "[";
  text += core::codec::to_text(files);
  text += ',';
  core::json::append_compact(text, git);
  text += ']';
  return core::hash::sha256_hex(text);
}

}  // namespace kiv::runtime::onboarding
