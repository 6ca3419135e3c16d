// Brings the store's view of the project's sources up to date with the
// manifest and with the sources' current bytes. Each manifest source is
// resolved to its locations; each location is registered, read, and parsed
// and projected only when its bytes, configuration or content review changed.
// Rows the manifest no longer selects are retired. One bad source never
// fails the run: its failure is recorded as an issue of the summary.
//
// A run that finds nothing changed writes nothing: registration,
// configuration and freshness are compared before any write, so the common
// refresh never queues behind the store's writers.
//
// Nor does a run hold the store's write lock while it reads or parses a big
// source: its write batch commits before such a parse, and the projection
// takes the lock again only to write, checking inside it that the file still
// has the bytes that were parsed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_lock.hpp"

namespace kiv::source::indexer {

enum class IndexMode : uint8_t {
  Refresh = 0,  // unchanged sources keep their projection
  Force = 1,    // every source is parsed and projected
  Scan = 2,     // nothing is parsed; changed sources are reported pending
};

inline constexpr std::string_view kRelocationMarker = ".kiv/mutations/source-relocation.pending";
inline constexpr uint64_t kRelocationMarkerCap = 256;
// Attempts of one location while a concurrent writer advances its revision.
inline constexpr int kLocationAttempts = 4;
// Reads of one file that changes again while it is read (an editor saving it
// over and over) before the refresh records it as an issue.
inline constexpr int kMovingSourceAttempts = 3;
// The issue of a file rewritten between its read and its projection.
inline constexpr std::string_view kChangedWhileParsing = "source changed while parsing; reindex required";

// Whether `error` says that a file changed between its read and its projection.
bool changed_while_read(const core::Error& error);
// Whether a refresh's issue (its report's code and message) is such an error,
// recorded once the file kept changing over every read of it.
bool moved_while_read(std::string_view code, std::string_view message);
// "source[s] <locators> changed while it was read; nothing was changed, run
// the command again": what such issues mean for the command that met them.
std::string moved_while_read_text(const std::vector<std::string>& locators);

// The SourceStale error of a refresh that left `summary` incomplete. When
// only sources that kept changing while they were read kept it so, the error
// names them and says that the command can simply run again (nothing was
// changed, and no reindex would help); otherwise its text is `otherwise`.
core::Error incomplete_refresh_error(const core::records::ProjectionSummary& summary,
                                     std::string_view otherwise);

// incomplete_refresh_error carrying the summary's issues as its details
// (`source_issues`, each as a read reports it), for the refusal of a write
// that names what stopped it wherever it is shown.
core::Error incomplete_refresh_refusal(const core::records::ProjectionSummary& summary,
                                       std::string_view otherwise);

// Proposed sources standing in for the manifest's locations and bytes.
struct PreviewSource {
  locator::SourceLocator location;
  locator::SourceSnapshot snapshot;
};
using PreviewSourceInventory = std::map<std::string, std::vector<PreviewSource>>;

// Takes the source lock, refreshes without an expected marker, releases it. `reads`, when given,
// are the YAML reads of the command that refreshes: a text they hold is not read again, and one the
// refresh reads is kept there.
core::Result<core::records::ProjectionSummary> refresh_project_sources(store::opening::StoreHandle& store,
                                                                       const std::filesystem::path& root,
                                                                       const manifest::Manifest& manifest,
                                                                       IndexMode mode,
                                                                       yaml::DocumentReads* reads = nullptr);

// Under the caller's source lock: refuses while a relocation is pending
// (unless `expected_marker` is the marker's text) and when the manifest on
// disk no longer equals `manifest`, then index_sources.
core::Result<core::records::ProjectionSummary> refresh_sources_checked(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const manifest::Manifest& manifest,
    IndexMode mode, const store::sources::SourceLockGuard& lock,
    std::optional<std::string_view> expected_marker = std::nullopt, yaml::DocumentReads* reads = nullptr);

// A Scan under the source lock.
core::Result<core::records::ProjectionSummary> index_sources_locked(store::opening::StoreHandle& store,
                                                                    const std::filesystem::path& root,
                                                                    const manifest::Manifest& manifest);

// A Force run of proposed sources on an in-memory store.
core::Result<core::records::ProjectionSummary> index_sources_cli(store::opening::StoreHandle& store,
                                                                 const std::filesystem::path& root,
                                                                 const manifest::Manifest& manifest,
                                                                 const PreviewSourceInventory& inventory);

core::Result<core::records::ProjectionSummary> index_sources(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const manifest::Manifest& manifest,
    IndexMode mode, const PreviewSourceInventory* preview = nullptr, yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::source::indexer
