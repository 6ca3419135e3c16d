// One immutable, screened version of a source: its bytes, the fingerprint
// that names exactly this version, and for files the archived content review
// that lets reviewed public findings pass. Readers see a snapshot's text only
// through the screening here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"
#include "platform/unique_fd.hpp"
#include "source/locator/file_identity.hpp"
#include "source/locator/git.hpp"
#include "source/locator/source_locator.hpp"

namespace kiv::source::locator {

inline constexpr uint64_t kReviewArchiveReadCap = 1048576;

struct SourceSnapshot {
  // File: the file URL of the file read. Git: "git://<commit id>:<path>".
  std::string locator;
  // File: sha256 of the bytes. Git: sha256 of locator, one zero byte, bytes.
  std::string fingerprint;
  std::string bytes;
  // File only: the archived review of exactly this locator and these bytes, validated.
  std::optional<core::content_review::SourceContentReview> review;
  bool operator==(const SourceSnapshot&) const = default;
};

// Loads and screens one version under the read cap. File: exact open along the
// canonical path, archived review applied when present. Git: the revision is
// fixed to a commit first and every later command names that commit; the blob
// size is checked against the cap before the blob is read.
core::Result<SourceSnapshot> load_source_snapshot(const SourceLocator& locator,
                                                  const std::filesystem::path& project_root, uint64_t cap,
                                                  const GitOptions& git = {});

// Loads the snapshots of one pass over many sources with the same results
// as load_source_snapshot: each Git revision is resolved to a commit once, and
// blob sizes and bytes are read through one long-lived `git cat-file` child,
// the size checked against the cap before any byte is read. Anything the
// child does not answer as a plain blob is read by single runs instead, so
// failures carry the same text. Files are read as load_source_snapshot does.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::filesystem::path project_root, GitOptions git = {});
  ~SnapshotReader();
  SnapshotReader(SnapshotReader&&) noexcept = default;
  SnapshotReader& operator=(SnapshotReader&&) noexcept = default;

  // `file_url`, for a File locator, is its path's file URL (file_url_for_path)
  // when the caller holds it already; it is then not worked out again.
  // `identity`, when given for a File locator, receives the file's identity
  // as it was just before its bytes were read.
  core::Result<SourceSnapshot> load(const SourceLocator& locator, uint64_t cap,
                                    std::optional<std::string_view> file_url = std::nullopt,
                                    FileIdentity* identity = nullptr);
  // Whether a load of the file would give the version `fingerprint` names
  // without a content review, told without reading it: the exact open finds a
  // regular file within the cap whose identity is `known`, taken settled when
  // that version was read, and no review is archived for those bytes. False
  // whenever that is not shown, the load then tells.
  bool file_unchanged(const FileLocator& file, uint64_t cap, std::string_view fingerprint,
                      const FileIdentity& known);
  // Reads ahead the Git blobs of `locations` that a pass is about to load
  // under `cap`, a group of them per round trip with the child, and keeps
  // them for load(); each is kept until loaded once. Nothing fails here:
  // whatever is not read ahead is read by load() as before.
  void prefetch(const std::vector<SourceLocator>& locations, uint64_t cap);

 private:
  struct GitObjectName {
    std::string commit;
    std::string relative;  // below the project root
    std::string object;    // "<commit>:<path from the repository top>"
  };
  core::Result<GitObjectName> git_object(const GitLocator& git);
  // Finds the canonical root and opens the review archive's parent, once;
  // false when the root cannot be found.
  bool prepare_file_reads();
  // The archive folder's review names by the digest of the bytes each
  // reviews, listed once (after prepare_file_reads).
  const std::multimap<std::string, std::string, std::less<>>& archive_names();

  std::filesystem::path root_;
  GitOptions git_;
  std::map<std::string, std::string> commits_;  // revision as written -> commit id
  std::optional<std::string> prefix_;
  std::optional<std::filesystem::path> canonical_root_;
  std::unique_ptr<GitObjectReader> batch_;
  std::map<std::string, std::string> prefetched_;  // object name -> blob bytes read ahead
  // The folder holding the review archive folder, opened once, and the
  // archive folder's name with a "/": where the pass's file loads look for
  // archived reviews. Not open: each load looks the whole path up.
  platform::UniqueFd review_parent_;
  std::string review_prefix_;
  std::optional<std::multimap<std::string, std::string, std::less<>>> archive_names_;
};

// The archived review of these bytes of the file at `file` (canonical, below
// the project root), as a load of that version would apply it: validated, in
// the portable form; none when no archive reviews them.
core::Result<std::optional<core::content_review::SourceContentReview>> find_archived_review(
    const std::filesystem::path& project_root, const std::filesystem::path& file, std::string_view bytes);

// A review of the earlier form (the canonical root and the file's URL, as a
// release before the portable form archived and stored it) of `bytes` of the
// file at `relative` (its place below the project root) in the portable form:
// the same verdicts on the same findings, as a load of that version would
// apply them. None when it is portable already or names a file at another
// place; its validation error when it does not review these bytes.
core::Result<std::optional<core::content_review::SourceContentReview>> earlier_review_in_portable_form(
    const core::content_review::SourceContentReview& earlier, std::string_view bytes,
    const std::string& relative);

// The secret screen of a snapshot: the plain scan, or with a review the
// review's own check (findings it cleared pass).
core::Status screen_snapshot(const SourceSnapshot& snapshot);
// screen_snapshot, then the bytes as UTF-8 text ("source must be UTF-8: <why>").
core::Result<std::string_view> screened_text(const SourceSnapshot& snapshot);
// The snapshot's fingerprint is the one its locator kind and bytes give.
bool review_matches_snapshot(const SourceSnapshot& snapshot);

// Lines `first`..`last` (1-based, inclusive, terminators kept) of the screened
// text; "section line range is outside the source" otherwise.
core::Result<std::string_view> section_text(const SourceSnapshot& snapshot, uint64_t first, uint64_t last);
core::Result<std::string> section_fingerprint(const SourceSnapshot& snapshot, uint64_t first, uint64_t last);

// sha256 over locator ‖ 0x00 ‖ bytes, as "sha256:<hex>".
std::string git_fingerprint(std::string_view locator, std::string_view bytes);

}  // namespace kiv::source::locator
