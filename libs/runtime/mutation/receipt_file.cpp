#include "runtime/mutation/receipt_file.hpp"

#include <cerrno>

#include "core/ulid.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {

namespace fs = std::filesystem;

core::Status write_receipt_text(const fs::path& directory, std::string_view text) {
  return replace_file_in(directory, "receipt-" + core::ulid::generate_now() + ".tmp", "receipt.json", text);
}

core::Status replace_file_in(const fs::path& directory, const std::string& temp, const std::string& target,
                             std::string_view text) {
  KIV_TRY_ASSIGN(auto dir, source::access::open_exact_directory(directory));
  auto staged = platform::stage_file_at(dir.get(), temp, text);
  if (!staged) return core::fail(platform::io_error(source::access::path_label(directory / temp), errno));
  if (auto published = staged->publish(dir.get(), target, platform::Publish::Replace); !published)
    return core::fail(platform::io_error(source::access::path_label(directory / target), errno));
  return {};
}

bool path_lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace kiv::runtime::mutation
