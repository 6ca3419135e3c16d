/*
 * Copies a project file into managed storage, registers it, and reads registered artifacts back.
 * An import is a chain of early returns: the request and revision are judged first, then the
 * source is located and read whole into memory, and only after that is a stored file created,
 * flushed and named by a row. The stored file removes itself unless registration succeeds and
 * keep() is called. Showing an artifact goes from its row through a secret check to the
 * registered-file check.
 */
#include "runtime/artifact/artifact_import.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "runtime/artifact/artifact_storage.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "source/access/exact_read.hpp"
#include "store/events/event_lookup.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::core::codec {
using runtime::artifact::ImportRequest;
KIV_RECORD_LAYOUT(ImportRequest,
                  .fields = {field<&R::path>(), field<&R::source_event_id, AsUlid>(),
                             field<&R::artifact_type>(), field<&R::mime>(), field<&R::limit>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::runtime::artifact {
namespace fs = std::filesystem;
namespace files = internal;

core::Result<store::artifacts::ArtifactWrite> import_artifact(store::opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const ImportRequest& request) {
  // Screened ahead of the store lookups, so a path holding a secret returns here and does not
  // reach the later messages that name it.
  for (const std::string* text : {&request.path, &request.artifact_type, &request.mime})
    KIV_TRY(core::secrets::reject_secret_str(*text));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  // Equality is required, not just a minimum: a caller expecting 6 while the project stands at 7
  // gets the conflict before anything is copied. The same number goes to record_artifact below.
  if (project.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, project.project_revision));
  // The event found is not used; the lookup makes an unknown id end the import here.
  KIV_TRY(store::events::get_event(store.connection, project_id, request.source_event_id));
  // The limit is unsigned, so 0 is the one value below the range; 67108864 itself is accepted.
  if (request.limit < 1 || request.limit > kImportLimitMax)
    return core::fail(core::Error::invalid_input(
        fmt::format("artifact import limit must be 1..{} bytes", kImportLimitMax)));

  KIV_TRY_ASSIGN(const fs::path root, files::registered_project_root(store, project_id));
  KIV_TRY_ASSIGN(
      const fs::path source,
      files::contained_file(root, request.path, "artifact source is outside project and authorized roots"));

  // Opening a directory or FIFO is harmless (read-only, non-blocking); the
  // handle's own metadata decides. Messages name the source as given.
  const std::string label = source::access::path_label(fs::path(request.path));
  KIV_TRY_ASSIGN(const files::NamedFile in, files::NamedFile::open(root, source, label));
  // This snapshot serves twice: for the type and size check here, and as the baseline
  // read_unchanged compares against after reading.
  struct stat before {};
  KIV_TRY(in.metadata(before));
  // A size equal to the limit passes: a 10-byte file is accepted with limit 10 and refused with
  // limit 9.
  if (!S_ISREG(before.st_mode) || static_cast<uint64_t>(before.st_size) > request.limit)
    return core::fail(
        core::Error::invalid_input("artifact source must be a regular file within the byte limit"));
  KIV_TRY_ASSIGN(const std::string bytes, files::read_unchanged(in, label, before, request.limit,
                                                                "artifact grew beyond the byte limit",
                                                                "artifact source changed during copying"));
  // The content is screened while it is still only in memory, so a refusal leaves nothing on disk.
  KIV_TRY(core::secrets::reject_secret_text(bytes));
  // The digest, the size and the stored copy all come from this one buffer, so the row describes
  // the bytes written even if the source changes later.
  const std::string sha256 = core::hash::sha256_hex(bytes);

  // Must be declared before the file: ArtifactFile keeps just the descriptor number and needs it
  // open when its destructor unlinks. Locals are destroyed in reverse order, so the file goes
  // first.
  KIV_TRY_ASSIGN(const platform::UniqueFd directory, open_artifact_directory(root));
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(ArtifactFile file, create_artifact_file(directory, core::ulid::generate(now)));
  // From here until keep(), an early return destroys the file object and so removes the partial or
  // unregistered copy.
  KIV_TRY(platform::write_all(file.fd(), bytes));
  // The bytes and the directory entry reach the disk before the row that names
  // them, so a crash can leave an unnamed file but never a row without its file.
  KIV_TRY(platform::fsync_fd(file.fd()));
  KIV_TRY(platform::fsync_fd(directory.get()));

  // Relative to the project root and with forward slashes, as in ".kiv/artifacts/<name>".
  const std::string locator = (fs::path(".kiv") / "artifacts" / file.name()).generic_string();
  KIV_TRY_ASSIGN(store::artifacts::ArtifactWrite written,
                 store::artifacts::record_artifact(store, project_id, expected_revision,
                                                   {.artifact_type = request.artifact_type,
                                                    .locator = locator,
                                                    .sha256 = sha256,
                                                    .size = bytes.size(),
                                                    .mime = request.mime,
                                                    .source_event_id = request.source_event_id}));
  // Called only once the row exists; without it the destructor would delete, on return, the file
  // that row names.
  file.keep();
  return written;
}

// show_artifact screens this form for secrets, so a field left out here would go unscreened there.
core::Json artifact_json(const store::artifacts::ArtifactRecord& artifact) {
  return core::Json{{"id", artifact.id},
                    {"project_id", artifact.project_id},
                    {"artifact_type", artifact.artifact_type},
                    {"locator", artifact.locator},
                    {"sha256", artifact.sha256},
                    {"size", artifact.size},
                    {"mime", artifact.mime},
                    {"source_event_id", artifact.source_event_id},
                    {"revision", artifact.revision}};
}

core::Result<store::artifacts::ArtifactRecord> artifact_metadata(store::opening::StoreHandle& store,
                                                                 const std::string& project_id,
                                                                 const std::string& artifact_id) {
  return store::artifacts::get_artifact(store.connection, project_id, artifact_id);
}

core::Result<ShownArtifact> show_artifact(store::opening::StoreHandle& store, const std::string& project_id,
                                          const std::string& artifact_id, uint64_t read_limit) {
  KIV_TRY_ASSIGN(store::artifacts::ArtifactRecord artifact,
                 store::artifacts::get_artifact(store.connection, project_id, artifact_id));
  // The row is screened before its file is read, so a refusal here returns neither row nor bytes.
  KIV_TRY(core::secrets::reject_secret_value(artifact_json(artifact)));
  // Size and digest come from the row, not from the caller, who chooses only how much may be read.
  KIV_TRY_ASSIGN(std::string bytes, verify_registered_file(store, project_id, artifact.locator, artifact.size,
                                                           artifact.sha256, read_limit));
  return ShownArtifact{std::move(artifact), std::move(bytes)};
}

}  // namespace kiv::runtime::artifact
