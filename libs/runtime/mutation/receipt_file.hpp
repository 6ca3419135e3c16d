// Replacing a file of a runtime directory as a whole: the new text is staged
// beside it, flushed and renamed over it, so a reader sees the old file or the
// new one, never a part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::runtime::mutation {

// Replaces `receipt.json` inside `directory` (absolute, no "..", opened
// component by component) with the receipt's text as its writer formed it,
// through a fresh "receipt-<ULID>.tmp" that is flushed and renamed, after
// removing those a save killed before its rename left (remove_staged_receipts).
core::Status write_receipt_text(const std::filesystem::path& directory, std::string_view text);
// The same for any file `target` of `directory`, through the fresh file `temporary` there.
core::Status replace_file_in(const std::filesystem::path& directory, const std::string& temporary,
                             const std::string& target, std::string_view text);

// Whether `inner` is `outer` or below it, compared component by component
// ("/a/bc" is not inside "/a/b").
bool path_lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace kiv::runtime::mutation
