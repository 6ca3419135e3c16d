/*
 * Stages the new text under a temporary name and publishes it over the target, both relative to
 * one open directory descriptor, so that after the opening the directory's path serves only to
 * label errors.
 */
#include "runtime/mutation/receipt_file.hpp"

#include <cerrno>

#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {

namespace fs = std::filesystem;

namespace {

core::Status replace_file_at(int dir, const fs::path& directory, const std::string& temp,
                             const std::string& target, std::string_view text) {
  auto staged = platform::stage_file_at(dir, temp, text);
  if (!staged) return core::fail(platform::io_error(source::access::path_label(directory / temp), errno));
  if (auto published = staged->publish(dir, target, platform::Publish::Replace); !published)
    return core::fail(platform::io_error(source::access::path_label(directory / target), errno));
  return {};
}

}  // namespace

core::Status write_receipt_text(const fs::path& directory, std::string_view text) {
  KIV_TRY_ASSIGN(auto dir, source::access::open_exact_directory(directory));
  // The sweep comes before staging; run afterwards, it could take this save's own temporary file.
  remove_staged_receipts(dir.get());
  return replace_file_at(dir.get(), directory, receipt_temporary_name(), "receipt.json", text);
}

core::Status replace_file_in(const fs::path& directory, const std::string& temp, const std::string& target,
                             std::string_view text) {
  KIV_TRY_ASSIGN(auto dir, source::access::open_exact_directory(directory));
  return replace_file_at(dir.get(), directory, temp, target, text);
}

// Purely lexical, nothing is looked up on disk. With outer "/a/b", inner "/a/b/c" matches both
// names and passes, while "/a" runs out of components first and fails. An empty outer contains
// every path.
bool path_lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace kiv::runtime::mutation
