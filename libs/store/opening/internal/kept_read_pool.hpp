// The pool behind kept_reads.hpp, for open_read_in_place.
#pragma once

#include <filesystem>
#include <optional>

#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening::internal {

// A kept connection of `database` with a new read held on it, having passed
// every check that can change between reads (see kept_reads.hpp); none when
// nothing is kept for it or every one kept failed a check (and was closed).
// The caller holds the lease and has checked the restore marker.
std::optional<StoreHandle> reuse_kept_read(const std::filesystem::path& database);

// Marks `handle`, a read in place of `database` just opened and verified, as
// one whose connection is kept when it closes, when keeping is on and the
// connection is one that can be kept (not immutable, its file not moved).
void offer_to_keep(StoreHandle& handle, const std::filesystem::path& database);

}  // namespace kiv::store::opening::internal
