/*
 * Reads a named file up to a limit, words each refusal as the caller's rules ask, and screens the
 * text before handing it over.
 */
#include "kiv/common/input_document.hpp"

#include <cerrno>
#include <utility>

#include "core/secrets/rejection.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline common {

core::Result<std::string> read_input_document(const std::filesystem::path& path,
                                              const std::filesystem::path& database,
                                              const InputDocumentRules& rules) {
  using Reason = platform::FileReadRefusal::Reason;
  // Failure has two layers: the macro returns an error of the call itself, while a refusal of the
  // file arrives inside `read` and is sorted below.
  KIV_TRY_ASSIGN(platform::FileRead<std::string> read,
                 source::access::read_named_file(path, rules.limit, database, platform::FinalLink::Refused));
  if (!read) {
    const platform::FileReadRefusal& refusal = read.error();
    // Opening a final link that may not be followed fails with ELOOP, which counts as not regular;
    // other open errors, such as ENOENT, become Io below.
    if (refusal.reason == Reason::NotRegular ||
        (refusal.reason == Reason::Unopened && refusal.error == ELOOP))
      return core::fail(core::Error::invalid_input(std::string(rules.not_regular)));
    // too_large must be set, since calling an empty std::function throws.
    if (refusal.reason == Reason::TooLarge) return core::fail(rules.too_large(refusal.size));
    return core::fail(platform::io_error(path.native(), refusal.error));
  }
  std::string bytes = std::move(*read);
  if (rules.screen == SecretScreen::Refuse) KIV_TRY(core::secrets::reject_secret_text(bytes));
  return bytes;
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
