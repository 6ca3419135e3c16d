/*
 * Converts content reviews to and from their archive JSON, and builds and tests the names that tie
 * a review to a file. archived_bytes_digest takes apart what review_file_name_for_digest puts
 * together, so the two must change together. The path and URL functions compare text only and do
 * not touch the disk.
 */
#include "source/review_archive/review_archive.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/file_url.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/sensitive_category.hpp"
#include "core/text.hpp"

namespace kiv::source::review_archive {

std::string write_source_content_review(const SourceContentReview& review) {
  return core::codec::to_pretty_text(review);
}

core::Result<SourceContentReview> read_source_content_review(std::string_view text) {
  // Nested records may be positional arrays, so the top level is held to an object here, before
  // parsing. A byte-order mark is not white space and fails too.
  const size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '{')
    return core::fail(core::Error::json("content review must be a JSON object"));
  KIV_TRY_ASSIGN(core::Json value,
                 core::json::parse(text, {.duplicates = core::json::DuplicateKeys::Refuse}));
  return core::codec::read<SourceContentReview>(value);
}

std::string review_file_name(std::string_view locator, std::string_view bytes) {
  return review_file_name_for_digest(locator, core::hash::sha256_hex(bytes));
}

std::optional<std::string> portable_locator(const std::filesystem::path& root,
                                            const std::filesystem::path& file) {
  // Compares whole path components, so root /work/p does not take in /work/pp/a.md.
  auto at = file.begin();
  for (const std::filesystem::path& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (at == file.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::string relative;
  for (; at != file.end(); ++at) {
    const std::string& part = at->native();
    if (part.empty() || part == ".") continue;
    // A ".." could lead back out of the root.
    if (part == ".." || !core::text::is_valid_utf8(part)) return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  // The file is the root itself, which leaves no path to name.
  if (relative.empty()) return std::nullopt;
  return relative;
}

bool portable_locator_names(std::string_view locator, std::string_view file_url) {
  // For "docs/a b.md" the tail is "/docs/a%20b.md"; its leading slash keeps a file named "xa b.md"
  // from matching "a b.md".
  auto tail = core::file_url::for_project_path("", locator);
  // "file://" + the encoded "/<relative>"; the URL must end with that path.
  return tail && file_url.size() > tail->size() && file_url.starts_with("file://") &&
         file_url.ends_with(std::string_view(*tail).substr(7));
}

std::optional<std::string_view> archived_bytes_digest(std::string_view name) {
  const std::string suffix = fmt::format("-p{}.json", core::secrets::kSecretPolicyVersion);
  // 129 is 64 + 1 + 64: two digests and the dash between them. The size is tested first, which
  // keeps name[64] in range.
  if (name.size() != 129 + suffix.size() || name[64] != '-' || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digest = name.substr(65, 64);
  if (!core::text::is_hex(name.substr(0, 64), 64) || !core::text::is_hex(digest, 64)) return std::nullopt;
  // A view into the caller's name, valid only as long as that text is.
  return digest;
}

std::string review_file_name_for_digest(std::string_view locator, std::string_view bytes_hex) {
  return fmt::format("{}-{}-p{}.json", core::hash::sha256_hex(locator), bytes_hex,
                     core::secrets::kSecretPolicyVersion);
}

}  // namespace kiv::source::review_archive
