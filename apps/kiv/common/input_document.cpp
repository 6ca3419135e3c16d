#include "kiv/common/input_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/secrets/rejection.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline common {

core::Result<std::string> read_input_document(const std::filesystem::path& path,
                                              const InputDocumentRules& rules) {
  // Judged on what was opened, so nothing can be swapped in between a check and the read.
  auto file = platform::open_no_follow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    if (errno == ELOOP) return core::fail(core::Error::invalid_input(std::string(rules.not_regular)));
    return core::fail(std::move(file).error());
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return core::fail(platform::io_error("fstat", errno));
  if (!S_ISREG(st.st_mode)) return core::fail(core::Error::invalid_input(std::string(rules.not_regular)));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > rules.limit) return core::fail(rules.too_large(size));
  // One byte more than the limit shows a file that grew after fstat.
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_at_most(file->get(), rules.limit + 1, size));
  file->reset();
  if (bytes.size() > rules.limit) return core::fail(rules.too_large(bytes.size()));
  if (rules.screen == SecretScreen::Refuse) KIV_TRY(core::secrets::reject_secret_text(bytes));
  return bytes;
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
