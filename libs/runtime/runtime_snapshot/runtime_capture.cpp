#include "runtime/runtime_snapshot/runtime_capture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/codec/record.hpp"
#include "core/text.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRecorded =
    "configuration or source inventory differs from recorded state; refresh explicitly before taking a "
    "matching snapshot";

// The names in one directory, read from a descriptor opened exactly.
core::Result<std::vector<std::string>> list_names(const fs::path& directory) {
  KIV_TRY_ASSIGN(platform::UniqueFd fd, source::access::open_exact_directory(directory));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return core::fail(io_at(directory, errno));
  (void)fd.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return core::fail(io_at(directory, err));
  return names;
}

}  // namespace

core::Result<SourceCapture> capture_sources(store::opening::StoreHandle& store, const fs::path& root) {
  KIV_TRY_ASSIGN(auto project, source::project::find_project_by_root(store, root));
  SourceCapture capture;
  KIV_TRY_ASSIGN(capture.source_state_fingerprint,
                 source::snapshot::source_state_fingerprint(store, project.id));
  KIV_TRY_ASSIGN(std::vector<store::records::Source> rows,
                 store::sources::list_active_sources(store, project.id));
  // A recorded stale source can never be captured; saying so first beats
  // reporting the refresh that would be needed to change it.
  for (const auto& row : rows) {
    if (row.freshness != core::SourceFreshness::Fresh)
      return core::fail(core::Error::source_stale("snapshot requires fresh registered sources"));
  }
  if (store::opening::is_read_in_place(store)) {
    // A refresh over the read itself writes nothing (it cannot): one that would
    // change the recorded state tries to write, and that is the refusal.
    const uint64_t refused_before = store.connection.refused_writes();
    core::Result<core::records::ProjectionSummary> summary =
        source::snapshot::refresh_held_snapshot(store, root);
    const bool tried_to_write = store.connection.refused_writes() != refused_before;
    if (!tried_to_write && !summary) return core::fail(summary.error());
    if (tried_to_write || !summary->projection_complete)
      return core::fail(core::Error::source_stale(std::string(kNotRecorded)));
    KIV_TRY_ASSIGN(std::string refreshed, source::snapshot::source_state_fingerprint(store, project.id));
    if (refreshed != capture.source_state_fingerprint)
      return core::fail(core::Error::source_stale(std::string(kNotRecorded)));
  } else {
    // The private copy has no file, so the refresh takes no source lock and never writes `store`.
    // The copy takes memory (the store files of the commands are read in place, above).
    KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                   store::opening::snapshot_into_memory(store, store::opening::memory_copy_limit()));
    KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
    KIV_TRY_ASSIGN(auto summary, source::indexer::refresh_project_sources(
                                     copy, root, manifest, source::indexer::IndexMode::Refresh));
    if (!summary.projection_complete) return core::fail(core::Error::source_stale(std::string(kNotRecorded)));
    KIV_TRY_ASSIGN(std::string refreshed, source::snapshot::source_state_fingerprint(copy, project.id));
    if (refreshed != capture.source_state_fingerprint)
      return core::fail(core::Error::source_stale(std::string(kNotRecorded)));
  }
  uint64_t total = 0;
  for (auto& row : rows) {
    KIV_TRY_ASSIGN(auto current, source::proposals::load_proposal_source(root, row));
    if (current.snapshot.fingerprint != row.fingerprint)
      return core::fail(core::Error::source_conflict("source changed while capturing runtime snapshot"));
    total += current.snapshot.bytes.size();
    if (total > kTotalCap || capture.sources.size() >= kMaxPayloads)
      return core::fail(core::Error::invalid_input("source snapshot exceeds total size/file cap"));
    capture.sources.push_back(CapturedSource{std::move(row), std::move(current.snapshot)});
  }
  return capture;
}

core::Status walk_runtime_directory(const fs::path& root, const fs::path& directory,
                                    const std::optional<std::string>& restore_id, RuntimeInventory& inventory,
                                    uint64_t& total) {
  KIV_TRY_ASSIGN(std::vector<std::string> names, list_names(directory));
  KIV_TRY_ASSIGN(platform::UniqueFd dir, source::access::open_exact_directory(directory));
  for (const std::string& entry : names) {
    const fs::path path = directory / entry;
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
      return core::fail(core::Error::source_conflict("runtime inventory escaped root"));
    const std::string name = relative.generic_string();
    if (!core::text::is_valid_utf8(name))
      return core::fail(core::Error::invalid_input("runtime names must be UTF-8"));
    // On this system "\" is an ordinary name character, but the format reads
    // it as a separator: such a name could never be matched again.
    if (entry.find('\\') != std::string::npos)
      return core::fail(core::Error::rule_violation(std::string(kTraversalMessage)));
    if (is_excluded_runtime_name(name, restore_id) || is_left_out_of_backup(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail(io_at(path, errno));
    if (S_ISLNK(st.st_mode))
      return core::fail(core::Error::source_conflict("runtime snapshots refuse symlinked entries"));
    if (S_ISDIR(st.st_mode)) {
      // The directory of the restore in progress, and the rollback copies of every restore, are left out
      // whole.
      if (is_excluded_runtime_name(name + "/", restore_id) || is_left_out_of_backup(name + "/")) continue;
      KIV_TRY(walk_runtime_directory(root, path, restore_id, inventory, total));
      continue;
    }
    // Digested in pieces, never held: the cap bounds what one backup copies, and its refusal names the file.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kPayloadCap)
      return core::fail(core::Error::invalid_input(
          fmt::format("snapshot needs a bounded regular file: .kiv/{} has {} bytes, over the {}-byte cap of "
                      "one runtime file; move it out of .kiv and retry",
                      name, st.st_size, kPayloadCap)));
    KIV_TRY_ASSIGN(Blob blob, stream_regular_file(path, "runtime/" + name));
    if (blob.bytes > kPayloadCap)
      return core::fail(core::Error::invalid_input("snapshot file grew past its read cap"));
    total += blob.bytes;
    if (total > kTotalCap || inventory.size() >= kMaxPayloads)
      return core::fail(core::Error::invalid_input("runtime snapshot exceeds total size/file cap"));
    inventory.insert_or_assign(name, std::move(blob));
  }
  return {};
}

core::Result<RuntimeInventory> capture_runtime_files(const fs::path& state_directory) {
  RuntimeInventory inventory;
  uint64_t total = 0;
  KIV_TRY(walk_runtime_directory(state_directory, state_directory, std::nullopt, inventory, total));
  return inventory;
}

core::Result<Program> companion_program(const fs::path& root, const std::string& path) {
  const fs::path given(path);
  std::error_code ec;
  const fs::path canonical = fs::canonical(given.is_absolute() ? given : root / given, ec);
  if (ec) return core::fail(io_at(given, ec.value()));
  KIV_TRY_ASSIGN(Blob binary, stream_regular_file(canonical, std::string(kCompanionPayload)));
  return Program{.original_path = canonical.string(),
                 .version = std::string(kCompanionVersion),
                 .binary = std::move(binary)};
}

}  // namespace kiv::runtime::runtime_snapshot
