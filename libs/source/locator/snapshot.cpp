#include "source/locator/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "source/access/utf8.hpp"
#include "source/locator/file_url.hpp"
#include "source/review_archive/review_archive.hpp"

namespace kiv::source::locator {
namespace {

namespace fs = std::filesystem;

core::Result<std::string> utf8_text(std::string bytes) {
  if (auto bad = access::utf8_error(bytes)) return core::fail(core::Error::invalid_input(*bad));
  return bytes;
}

bool is_commit_id(std::string_view s) {
  return core::text::is_hex(s, 40) || core::text::is_hex(s, 64);
}

core::Result<fs::path> canonical_root(const fs::path& project_root) {
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) return core::fail(core::Error::io(fmt::format("{}: {}", project_root.native(), ec.message())));
  return root;
}

// The archived reviews in the folder, by the digest of the bytes each
// reviews: the earlier form of a name hashes the file's URL, which a moved,
// renamed or cloned project no longer gives its files, so such an archive is
// found by the digest its name also holds.
using ArchiveNames = std::multimap<std::string, std::string, std::less<>>;

ArchiveNames list_archive_names(const fs::path& root) {
  ArchiveNames names;
  std::error_code ec;
  // A folder that cannot be listed holds no archive this pass can use.
  for (fs::directory_iterator it(root / review_archive::kReviewArchiveFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (auto digest = review_archive::archived_bytes_digest(name)) names.emplace(std::string(*digest), name);
  }
  return names;
}

// Where a pass looks for archived reviews: the folder that holds the archive
// folder, opened once (links followed, as a lookup by path follows them), and
// the archive folder's name below it. A lookup then walks two components
// instead of the whole path, and still asks whether the archive is there now.
// The names of the earlier form are listed once a pass.
struct ReviewArchiveLookup {
  int parent = -1;
  std::string_view prefix;  // "<archive folder name>/"
  const ArchiveNames* names = nullptr;
};

// The archived review's file name is looked up without following a link; 0
// when it is there, else -1 with errno set.
int stat_review_archive(const fs::path& root, const ReviewArchiveLookup* lookup, const std::string& name,
                        struct stat& st) {
  return lookup && lookup->parent >= 0
             ? ::fstatat(lookup->parent, (std::string(lookup->prefix) + name).c_str(), &st,
                         AT_SYMLINK_NOFOLLOW)
             : ::lstat((root / review_archive::kReviewArchiveFolder / name).c_str(), &st);
}

core::Result<core::content_review::SourceContentReview> read_archive(const fs::path& path) {
  KIV_TRY_ASSIGN(std::string text, access::read_project_file(path, kReviewArchiveReadCap));
  auto read = review_archive::read_source_content_review(text);
  if (!read) return core::fail(core::Error::invalid_input("invalid archived content review"));
  return std::move(*read);
}

// Whether a review of the earlier form names a file at `relative` below the root it names.
bool reviews_file_at(const core::content_review::SourceContentReview& earlier, const std::string& relative) {
  auto file = path_for_file_url(earlier.assessment.locator);
  return file && review_archive::portable_locator(fs::path(earlier.project_root), *file) == relative;
}

// The review an archive of the earlier form gives the file at `relative`: its
// file must lie at that same place below the root it names, and the review,
// valid for these bytes at its own locator, is carried to the portable form.
// None when it reviews another file. `own` says whether the archive's name is
// the one this file's URL gives at this root: its failures are this file's.
core::Result<std::optional<core::content_review::SourceContentReview>> adopt_earlier_review(
    const fs::path& path, const std::string& root_text, const std::string& relative, std::string_view bytes,
    bool own) {
  using Review = std::optional<core::content_review::SourceContentReview>;
  auto read = read_archive(path);
  if (!read) return own ? core::fail(std::move(read).error()) : core::Result<Review>(Review{});
  if (core::content_review::is_portable_review(*read)) return Review{};
  if (!reviews_file_at(*read, relative)) {
    if (own && read->project_root != root_text)
      return core::fail(core::Error::source_conflict("review belongs to another project root"));
    return Review{};
  }
  auto carried = earlier_review_in_portable_form(*read, bytes, relative);
  if (!carried) return own ? core::fail(std::move(carried).error()) : core::Result<Review>(Review{});
  return std::move(*carried);
}

// The review archived for this version of the file at `relative` below the
// canonical `root`: the one under its portable name, else one of the earlier
// form that reviews the same bytes of the file at that place.
core::Result<std::optional<core::content_review::SourceContentReview>> archived_review(
    const fs::path& root, const ReviewArchiveLookup* lookup, const std::string& relative,
    std::string_view url, std::string_view bytes, const std::string& digest) {
  const fs::path folder = root / review_archive::kReviewArchiveFolder;
  const std::string name = review_archive::review_file_name_for_digest(relative, digest);
  struct stat st {};
  if (stat_review_archive(root, lookup, name, st) == 0) {
    KIV_TRY_ASSIGN(core::content_review::SourceContentReview review, read_archive(folder / name));
    if (!core::content_review::is_portable_review(review) || review.assessment.locator != relative)
      return core::fail(core::Error::source_conflict("review belongs to another project root"));
    return core::content_review::validate_review(review, bytes, relative);
  }
  if (errno != ENOENT && errno != ENOTDIR)
    return core::fail(platform::io_error((folder / name).native(), errno));

  ArchiveNames listed;
  if (!lookup || !lookup->names) listed = list_archive_names(root);
  const ArchiveNames& names = lookup && lookup->names ? *lookup->names : listed;
  const std::string own = review_archive::review_file_name_for_digest(url, digest);
  const std::string root_text = access::path_label(root);
  const auto [first, last] = names.equal_range(digest);
  for (auto it = first; it != last; ++it) {
    if (it->second == name) continue;
    KIV_TRY_ASSIGN(auto review,
                   adopt_earlier_review(folder / it->second, root_text, relative, bytes, it->second == own));
    if (review) return review;
  }
  return std::optional<core::content_review::SourceContentReview>{};
}

// `known_root` is the canonical project root, or null to have it found after
// the read; `lookup`, when given, is the pass's lookup below that root;
// `known_url`, when given, is the file URL of the locator's path.
// `identity`, when given, receives the file's identity as it was before its
// bytes were read.
core::Result<SourceSnapshot> load_file(const FileLocator& file, const fs::path& project_root, uint64_t cap,
                                       const fs::path* known_root = nullptr,
                                       const ReviewArchiveLookup* lookup = nullptr,
                                       std::optional<std::string_view> known_url = std::nullopt,
                                       FileIdentity* identity = nullptr) {
  KIV_TRY_ASSIGN(platform::UniqueFd fd, access::open_exact_file(file.path));
  if (identity) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::fail(platform::io_error("fstat", errno));
    *identity = file_identity(st);
  }
  KIV_TRY_ASSIGN(std::string bytes, access::read_capped(std::move(fd), cap));
  auto url = known_url ? std::optional<std::string>(*known_url) : file_url_for_path(file.path);
  if (!url) return core::fail(core::Error::invalid_input("invalid file locator"));
  fs::path found_root;
  if (!known_root) {
    KIV_TRY_ASSIGN(found_root, canonical_root(project_root));
  }
  const fs::path& root = known_root ? *known_root : found_root;
  // The bytes are hashed once: their digest names the archived review and makes the fingerprint.
  const std::string digest = core::hash::sha256_hex(bytes);
  std::optional<core::content_review::SourceContentReview> review;
  // Only a file inside the project can have been reviewed.
  if (const auto relative = review_archive::portable_locator(root, file.path)) {
    KIV_TRY_ASSIGN(review, archived_review(root, lookup, *relative, *url, bytes, digest));
  }
  SourceSnapshot snapshot{.locator = std::move(*url),
                          .fingerprint = "sha256:" + digest,
                          .bytes = std::move(bytes),
                          .review = std::move(review)};
  KIV_TRY(screen_snapshot(snapshot));
  return snapshot;
}

core::Result<std::string> resolve_commit(const fs::path& root, const std::string& rev,
                                         const GitOptions& options) {
  KIV_TRY_ASSIGN(std::string commit_out,
                 run_git(root, {"rev-parse", "--verify", "--end-of-options", rev + "^{commit}"}, options));
  KIV_TRY_ASSIGN(commit_out, utf8_text(std::move(commit_out)));
  std::string commit(core::text::trim(commit_out));
  if (!is_commit_id(commit))
    return core::fail(core::Error::source_unavailable("Git did not return an immutable commit"));
  return commit;
}

core::Result<std::string> show_prefix(const fs::path& root, const GitOptions& options) {
  KIV_TRY_ASSIGN(std::string prefix, run_git(root, {"rev-parse", "--show-prefix"}, options));
  KIV_TRY_ASSIGN(prefix, utf8_text(std::move(prefix)));
  while (!prefix.empty() && prefix.back() == '\n') prefix.pop_back();
  return prefix;
}

// The locator's path as "/"-joined normal components, refusing escapes.
core::Result<std::string> relative_git_path(std::string_view path) {
  std::string relative;
  if (path.empty() || path.front() == '/')
    return core::fail(core::Error::rule_violation("Git path escapes project root"));
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return core::fail(core::Error::rule_violation("Git path escapes project root"));
    if (!core::text::is_valid_utf8(part))
      return core::fail(core::Error::invalid_input("Git source path must be UTF-8"));
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (relative.empty()) return core::fail(core::Error::rule_violation("Git path escapes project root"));
  return relative;
}

core::Status check_git_size(uint64_t size, uint64_t cap) {
  if (size > cap)
    return core::fail(core::Error::invalid_input(fmt::format("Git source exceeds {} byte read cap", cap)));
  return {};
}

// The blob's bytes by one `cat-file -s` and one `cat-file blob` run.
core::Result<std::string> read_blob_by_runs(const fs::path& root, const std::string& object, uint64_t cap,
                                            const GitOptions& options) {
  KIV_TRY_ASSIGN(std::string size_out, run_git(root, {"cat-file", "-s", object}, options));
  KIV_TRY_ASSIGN(size_out, utf8_text(std::move(size_out)));
  std::string_view size_text = core::text::trim(size_out);
  if (size_text.starts_with('+')) size_text.remove_prefix(1);
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (size_text.empty())
    return core::fail(core::Error::source_unavailable("cannot parse integer from empty string"));
  if (ec == std::errc::result_out_of_range)
    return core::fail(core::Error::source_unavailable("number too large to fit in target type"));
  if (ec != std::errc() || end != size_text.data() + size_text.size())
    return core::fail(core::Error::source_unavailable("invalid digit found in string"));
  KIV_TRY(check_git_size(size, cap));

  GitOptions blob_options = options;
  blob_options.output_cap = static_cast<size_t>(cap);
  KIV_TRY_ASSIGN(std::string bytes, run_git(root, {"cat-file", "blob", object}, blob_options));
  if (bytes.size() > cap) return core::fail(core::Error::invalid_input("Git blob exceeds read cap"));
  return bytes;
}

core::Result<SourceSnapshot> git_snapshot(const std::string& commit, const std::string& relative,
                                          std::string bytes) {
  std::string locator = "git://" + commit + ":" + relative;
  KIV_TRY(core::secrets::scan_source_text(bytes, locator));
  std::string fingerprint = git_fingerprint(locator, bytes);
  return SourceSnapshot{
      .locator = std::move(locator), .fingerprint = std::move(fingerprint), .bytes = std::move(bytes)};
}

core::Result<SourceSnapshot> load_git(const GitLocator& git, const fs::path& root, uint64_t cap,
                                      const GitOptions& options) {
  KIV_TRY_ASSIGN(const std::string commit, resolve_commit(root, git.rev, options));
  KIV_TRY_ASSIGN(const std::string prefix, show_prefix(root, options));
  KIV_TRY_ASSIGN(const std::string relative, relative_git_path(git.path));
  KIV_TRY_ASSIGN(std::string bytes, read_blob_by_runs(root, commit + ":" + prefix + relative, cap, options));
  return git_snapshot(commit, relative, std::move(bytes));
}

// The lines of a text: each keeps its "\n"; a final line may lack one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

}  // namespace

std::string git_fingerprint(std::string_view locator, std::string_view bytes) {
  core::hash::Sha256Stream stream;
  stream.update(locator);
  stream.update(std::string_view("\0", 1));
  stream.update(bytes);
  return stream.finish_fingerprint();
}

core::Result<std::optional<core::content_review::SourceContentReview>> find_archived_review(
    const fs::path& project_root, const fs::path& file, std::string_view bytes) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_root(project_root));
  const auto relative = review_archive::portable_locator(root, file);
  const auto url = file_url_for_path(file);
  if (!relative || !url) return std::optional<core::content_review::SourceContentReview>{};
  return archived_review(root, nullptr, *relative, *url, bytes, core::hash::sha256_hex(bytes));
}

core::Result<std::optional<core::content_review::SourceContentReview>> earlier_review_in_portable_form(
    const core::content_review::SourceContentReview& earlier, std::string_view bytes,
    const std::string& relative) {
  using Review = std::optional<core::content_review::SourceContentReview>;
  if (core::content_review::is_portable_review(earlier) || !reviews_file_at(earlier, relative))
    return Review{};
  KIV_TRY_ASSIGN(core::content_review::CarriedReview carried,
                 core::content_review::carry_review(earlier, bytes, earlier.assessment.locator, bytes,
                                                    relative, core::content_review::kPortableProjectRoot));
  return std::move(carried.review);
}

core::Result<SourceSnapshot> load_source_snapshot(const SourceLocator& locator, const fs::path& project_root,
                                                  uint64_t cap, const GitOptions& git) {
  if (const auto* file = std::get_if<FileLocator>(&locator)) return load_file(*file, project_root, cap);
  return load_git(std::get<GitLocator>(locator), project_root, cap, git);
}

bool review_matches_snapshot(const SourceSnapshot& s) {
  const std::string_view locator = s.locator;
  if (locator.size() >= 6 && locator.starts_with("git://")) {
    const std::string_view rest = locator.substr(6);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || !is_commit_id(rest.substr(0, colon))) return false;
    const std::string_view path = rest.substr(colon + 1);
    if (path.empty() || path.front() == '/') return false;
    bool named = false;
    for (size_t pos = 0; pos <= path.size();) {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(pos, end - pos);
      pos = end + 1;
      if (part == "..") return false;
      named = named || (!part.empty() && part != ".");
    }
    return named && s.fingerprint == git_fingerprint(locator, s.bytes);
  }
  if (locator.size() >= 7 && locator.starts_with("file://"))
    return s.fingerprint == core::hash::sha256_fingerprint(s.bytes);
  return false;
}

namespace {

// The unreviewed snapshot this thread last screened clean, by its locator and
// the digest of its bytes: a refresh screens one snapshot at its load, its
// parse and its projection, and the verdict on the same bytes under the same
// locator cannot change. A review's check is made each time.
struct ScreenedClean {
  std::string locator;
  std::string digest;
};
thread_local std::optional<ScreenedClean> last_screened_clean;

}  // namespace

core::Status screen_snapshot(const SourceSnapshot& s) {
  if (!s.review) {
    std::string digest = core::hash::sha256_hex(s.bytes);
    const bool known = last_screened_clean && last_screened_clean->locator == s.locator &&
                       last_screened_clean->digest == digest;
    if (known && !core::kCrossCheck) return {};
    core::Status screened = core::secrets::scan_source_text(s.bytes, s.locator);
    if (known && !screened) core::cross_check_failed("a snapshot screened clean before", s.locator);
    if (screened) last_screened_clean = ScreenedClean{s.locator, std::move(digest)};
    return screened;
  }
  if (!review_matches_snapshot(s))
    return core::fail(core::Error::source_conflict("reviewed snapshot fingerprint is inconsistent"));
  // A portable review names the file by its place in the project, which the snapshot's URL ends with.
  std::string_view locator = s.locator;
  if (core::content_review::is_portable_review(*s.review)) {
    locator = s.review->assessment.locator;
    if (!review_archive::portable_locator_names(locator, s.locator))
      return core::fail(core::Error::source_conflict("content review names another file than this source"));
  }
  return core::content_review::validate_review_for_source(*s.review, s.bytes, locator);
}

core::Result<std::string_view> screened_text(const SourceSnapshot& s) {
  KIV_TRY(screen_snapshot(s));
  if (auto bad = access::utf8_error(s.bytes))
    return core::fail(core::Error::invalid_input(fmt::format("source must be UTF-8: {}", *bad)));
  return std::string_view(s.bytes);
}

core::Result<std::string_view> section_text(const SourceSnapshot& s, uint64_t first, uint64_t last) {
  KIV_TRY_ASSIGN(std::string_view text, screened_text(s));
  const std::vector<std::string_view> lines = split_lines(text);
  if (first < 1 || first > last || last > lines.size())
    return core::fail(core::Error::invalid_input("section line range is outside the source"));
  const char* begin = lines[first - 1].data();
  const char* end = lines[last - 1].data() + lines[last - 1].size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

core::Result<std::string> section_fingerprint(const SourceSnapshot& s, uint64_t first, uint64_t last) {
  KIV_TRY_ASSIGN(std::string_view text, section_text(s, first, last));
  return core::hash::sha256_fingerprint(text);
}

SnapshotReader::SnapshotReader(fs::path project_root, GitOptions git)
    : root_(std::move(project_root)), git_(std::move(git)) {}

SnapshotReader::~SnapshotReader() = default;

core::Result<SnapshotReader::GitObjectName> SnapshotReader::git_object(const GitLocator& git) {
  auto known = commits_.find(git.rev);
  if (known == commits_.end()) {
    KIV_TRY_ASSIGN(std::string commit, resolve_commit(root_, git.rev, git_));
    known = commits_.emplace(git.rev, std::move(commit)).first;
  }
  if (!prefix_) {
    KIV_TRY_ASSIGN(prefix_, show_prefix(root_, git_));
  }
  GitObjectName name{.commit = known->second};
  KIV_TRY_ASSIGN(name.relative, relative_git_path(git.path));
  name.object = name.commit + ":" + *prefix_ + name.relative;
  return name;
}

void SnapshotReader::prefetch(const std::vector<SourceLocator>& locations, uint64_t cap) {
  // Bytes held for later loads at most; the rest is read when loaded.
  constexpr uint64_t kPrefetchBudget = uint64_t{64} << 20;
  std::vector<std::string> objects;
  for (const SourceLocator& location : locations) {
    const auto* git = std::get_if<GitLocator>(&location);
    if (!git) continue;
    // A location that cannot be named fails where it is loaded, with that load's error.
    auto name = git_object(*git);
    if (name && name->object.find('\n') == std::string::npos && !prefetched_.contains(name->object))
      objects.push_back(std::move(name->object));
  }
  if (objects.size() < 2) return;
  if (!batch_) {
    auto started = GitObjectReader::start(root_, git_);
    if (!started) return;
    batch_ = std::make_unique<GitObjectReader>(std::move(*started));
  }
  auto blobs = batch_->blobs(objects, cap, kPrefetchBudget);
  if (!blobs) {
    batch_.reset();
    return;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    GitBlob& blob = (*blobs)[i];
    if (blob.read) prefetched_.insert_or_assign(std::move(objects[i]), std::move(blob.bytes));
  }
}

bool SnapshotReader::prepare_file_reads() {
  if (canonical_root_) return true;
  // Found once; a failure is reported where the single read reports it.
  auto root = canonical_root(root_);
  if (!root) return false;
  canonical_root_ = std::move(*root);
  const fs::path folder = *canonical_root_ / review_archive::kReviewArchiveFolder;
  if (auto parent = platform::open_file(folder.parent_path(), O_PATH | O_DIRECTORY)) {
    review_parent_ = std::move(*parent);
    review_prefix_ = folder.filename().native() + "/";
  }
  return true;
}

const ArchiveNames& SnapshotReader::archive_names() {
  if (!archive_names_) archive_names_ = list_archive_names(*canonical_root_);
  return *archive_names_;
}

bool SnapshotReader::file_unchanged(const FileLocator& file, uint64_t cap, std::string_view fingerprint,
                                    const FileIdentity& known) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!fingerprint.starts_with(kPrefix) || !prepare_file_reads()) return false;
  auto fd = access::open_exact_file(file.path);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap ||
      file_identity(st) != known)
    return false;
  // A review archived for these bytes since would be applied by a load.
  const std::string_view digest = fingerprint.substr(kPrefix.size());
  if (archive_names().contains(digest)) return false;
  const auto relative = review_archive::portable_locator(*canonical_root_, file.path);
  if (!relative) return true;
  const std::string name = review_archive::review_file_name_for_digest(*relative, digest);
  const ReviewArchiveLookup lookup{.parent = review_parent_.get(), .prefix = review_prefix_};
  struct stat archive {};
  return stat_review_archive(*canonical_root_, &lookup, name, archive) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
}

core::Result<SourceSnapshot> SnapshotReader::load(const SourceLocator& locator, uint64_t cap,
                                                  std::optional<std::string_view> file_url,
                                                  FileIdentity* identity) {
  const auto* git = std::get_if<GitLocator>(&locator);
  if (!git) {
    if (!prepare_file_reads()) return load_source_snapshot(locator, root_, cap, git_);
    const ReviewArchiveLookup lookup{
        .parent = review_parent_.get(), .prefix = review_prefix_, .names = &archive_names()};
    return load_file(std::get<FileLocator>(locator), root_, cap, &*canonical_root_, &lookup, file_url,
                     identity);
  }
  KIV_TRY_ASSIGN(GitObjectName name, git_object(*git));
  const std::string& commit = name.commit;
  const std::string& relative = name.relative;
  const std::string& object = name.object;
  if (auto early = prefetched_.find(object); early != prefetched_.end()) {
    std::string bytes = std::move(early->second);
    prefetched_.erase(early);
    if (bytes.size() <= cap) return git_snapshot(commit, relative, std::move(bytes));
  }
  if (!batch_ && object.find('\n') == std::string::npos) {
    KIV_TRY_ASSIGN(GitObjectReader started, GitObjectReader::start(root_, git_));
    batch_ = std::make_unique<GitObjectReader>(std::move(started));
  }
  if (batch_ && object.find('\n') == std::string::npos) {
    core::Result<GitBlob> blob = batch_->blob(object, cap);
    if (!blob) return core::fail(std::move(blob.error()));
    if (blob->read) return git_snapshot(commit, relative, std::move(blob->bytes));
    // The child ended unless the object was simply missing; the next read starts another.
    if (blob->info.found) batch_.reset();
    if (blob->info.found && blob->info.type == "blob") {
      KIV_TRY(check_git_size(blob->info.size, cap));
    }
    // Anything else takes the path of single runs, whose answer (and error
    // text) is the reference.
  }
  KIV_TRY_ASSIGN(std::string bytes, read_blob_by_runs(root_, object, cap, git_));
  return git_snapshot(commit, relative, std::move(bytes));
}

}  // namespace kiv::source::locator
