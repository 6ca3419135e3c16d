// Reading the request file of a source change (a document change, a batch, a
// host save): the protected input reader, whose secret screen refuses it whole.
// A refusal for a flagged line of a registered source that the request quotes
// (a fragment's before or after) names that line of that source and the road
// that changes the text around it, instead of the request's own line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"

namespace kiv::runtime {

// The bytes of the request file at `path` of the project at `root` (canonical), at most `cap` of them; the
// reader's refusals, the quoted line's where the screen refused one.
core::Result<std::string> read_change_request(const std::filesystem::path& root,
                                              const std::filesystem::path& path, uint64_t cap);

}  // namespace kiv::runtime
