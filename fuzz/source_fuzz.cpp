// The source layer's readers of outside input: the first byte picks one, the rest is its input.
//   'm' manifest text, 'r' archived content review, 'u' file URL of a path, 'i' inventory include path.
#include <string>

#include "fuzz_target.hpp"
#include "source/inventory/file_inventory.hpp"
#include "source/locator/file_url.hpp"
#include "source/manifest/manifest.hpp"
#include "source/review_archive/review_archive.hpp"

namespace source = kiv::source;

namespace {

int manifest(std::string_view text) {
  auto m = source::manifest::parse_manifest(text);
  if (!m) return 0;
  // An accepted manifest passes its own validation again.
  KIV_FUZZ_CHECK(source::manifest::validate_manifest(*m).has_value(), std::string(text));
  return 1;
}

int review(std::string_view text) {
  auto r = source::review_archive::read_source_content_review(text);
  if (!r) return 0;
  // What the writer makes of an accepted review reads back as the same review.
  const std::string written = source::review_archive::write_source_content_review(*r);
  auto again = source::review_archive::read_source_content_review(written);
  KIV_FUZZ_CHECK(again.has_value() && *again == *r, written);
  return 1;
}

int file_url(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return 0;
  const std::string path = "/" + std::string(bytes);
  auto url = source::locator::file_url_for_path(path);
  KIV_FUZZ_CHECK(url.has_value(), path);
  // Without ".." components, the URL names the same path, less empty and "." components.
  std::string expected;
  for (size_t pos = 1; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part == "..") return 0;
    if (!part.empty() && part != ".") expected += "/" + part;
  }
  if (expected.empty()) expected = "/";
  auto back = source::locator::path_for_file_url(*url);
  KIV_FUZZ_CHECK(back.has_value() && back->native() == expected, *url);
  return 1;
}

int inventory_path(std::string_view text) {
  auto p = source::inventory::parse_inventory_path(text);
  if (!p) return 0;
  // A normalised path is its own normal form.
  auto again = source::inventory::parse_inventory_path(*p);
  KIV_FUZZ_CHECK(again.has_value() && *again == *p, *p);
  return 1;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = kiv::fuzz::as_text(data + 1, size - 1);
  switch (data[0]) {
    case 'm':
      return manifest(input);
    case 'r':
      return review(input);
    case 'u':
      return file_url(input);
    case 'i':
      return inventory_path(input);
    default:
      return 0;
  }
}
