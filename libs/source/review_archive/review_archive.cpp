#include "source/review_archive/review_archive.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::source::review_archive {

std::string write_source_content_review(const SourceContentReview& review) {
  return core::codec::to_pretty_text(review);
}

core::Result<SourceContentReview> read_source_content_review(std::string_view text) {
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

std::string review_file_name_for_digest(std::string_view locator, std::string_view bytes_hex) {
  return fmt::format("{}-{}-p{}.json", core::hash::sha256_hex(locator), bytes_hex,
                     core::secrets::kSecretPolicyVersion);
}

}  // namespace kiv::source::review_archive
