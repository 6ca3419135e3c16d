// A project folder moved or renamed together with its store: the store's
// project row still names the folder it came from. The standing of that
// recorded root (the project moved away from it, or it is a live folder that
// keeps its own store of the project, of which this store is a copy), the
// refusal text that says which and names the way on, and the rebinding of the
// project row and its file sources to the new root in one write.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/projected_kind.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::sources {

enum class RecordedRootStanding : uint8_t {
  // The recorded root is no folder any more, or holds no store that records
  // this project at that root: the folder was moved or renamed.
  Moved,
  // The recorded root still holds a store that records this project there.
  Live,
};

// How `recorded.root` stands now, read from the file system and, when it
// holds a `.kiv/state.db`, from that store read-only. A store there that
// cannot be read counts as live: nothing is rebound on a guess.
RecordedRootStanding recorded_root_standing(const ProjectRecord& recorded);

// The project other than this root's whose key is `external_key`, if any.
core::Result<std::optional<ProjectRecord>> find_project_of_key_elsewhere(opening::StoreHandle& store,
                                                                         std::string_view external_key,
                                                                         std::string_view canonical_root);

// "kiv doctor repair rebind-root --id <id> --expected-revision <revision> --reason \"folder moved\"".
std::string rebind_root_command(const ProjectRecord& recorded);

// The words of every recorded_elsewhere_text, by which a reader of the refusal
// knows it from other store errors.
inline constexpr std::string_view kRecordedElsewhereWords = ", not for this root ";

// Why a project recorded for another root cannot be opened at `canonical_root`,
// saying which standing it is and naming the way on: the rebind in the moved
// case, working in the other folder or giving this one a store of its own in
// the live one.
std::string recorded_elsewhere_text(const ProjectRecord& recorded, RecordedRootStanding standing,
                                    std::string_view canonical_root);

// Whether `error` is the Storage refusal that recorded_elsewhere_text words.
bool is_recorded_elsewhere(const core::Error& error);

// The words of the live standing's recorded_elsewhere_text: this store is a copy of a folder that keeps its
// own, not a store left behind by a move.
inline constexpr std::string_view kLiveCopyWords = "; that folder still holds its own store of this project";

// The rebinding of one project to a new root. The file URL prefixes are the
// roots' file URLs with a trailing "/", as the source layer writes them.
struct RootRebind {
  std::string to_root;
  std::string from_url_prefix;
  std::string to_url_prefix;
};

struct RootRebinding {
  std::string from_root;
  std::string to_root;
  uint64_t rebound_sources = 0;
  events::EventRecord event;
  uint64_t project_revision = 0;
};

// The tables whose rows rebind_project_root changes (beside the event it
// appends): the project, its sources and the records they key by locator.
inline constexpr auto kReboundTables = [] {
  std::array<std::string_view, 2 + kProjectedKinds.size()> tables{"projects", "sources"};
  for (size_t i = 0; i < kProjectedKinds.size(); ++i) tables[2 + i] = kind_table(kProjectedKinds[i]);
  return tables;
}();

// In one write at `expected_revision`: sets the project's root to
// `rebind.to_root` and moves every file source locator below the old root to
// the same place below the new one, marking each stale (revision + 1) so the
// next refresh reads it again at its new place, and the records those
// sources keyed by their locator with it, so that they keep their ids;
// appends "project.root_rebound". The open proposals made on those sources
// move with them (their bound locator and target key, and their revision
// with their source's), so that what was proposed before the move still
// applies after it. The sources' content reviews need no move: an archived
// review names its file by its place in the project, as the writers' receipts
// name theirs.
// Refused unless the recorded root stands moved, when the new root is the
// recorded one, or when another project of this store has the new root.
core::Result<RootRebinding> rebind_project_root(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const RootRebind& rebind,
                                                std::string_view reason);

}  // namespace kiv::store::sources
