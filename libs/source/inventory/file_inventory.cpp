/*
 * Builds a content inventory of selected paths under a project root and compares two such
 * inventories. build_inventory normalises and sorts the includes and globs, then has one Walk
 * descend from each include and write a fingerprint per regular file into the inventory's map, and
 * finally seals the result with a digest. diff_inventories recomputes both digests before it
 * trusts any field, requires the same selection on both sides, and then merges the two sorted
 * maps. Any error during a walk abandons the whole inventory, so callers never receive a partial
 * one.
 */
#include "source/inventory/file_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "platform/exact_open.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(source::inventory::FileInventory,
                  .fields = {field<&R::schema_version>(), field<&R::includes>(), field<&R::exclude_globs>(),
                             field<&R::files>(), field<&R::digest>()});
KIV_RECORD_LAYOUT(source::inventory::FileInventoryChange, .fields = {field<&R::path>(), field<&R::kind>()});
KIV_RECORD_LAYOUT(source::inventory::FileInventoryDiff,
                  .fields = {field<&R::fresh>(), field<&R::total_changes>(), field<&R::changes>(),
                             field<&R::omitted_changes>()});
}  // namespace kiv::core::codec

namespace kiv::source::inventory {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

core::Error not_utf8() {
  return core::Error::invalid_input("file inventory path must be UTF-8");
}

// Compares a whole path component, so ".GIT" is skipped as well as ".git", while ".gitignore" is
// still inventoried.
bool is_skipped_name(std::string_view name) {
  return core::text::equal_ignoring_ascii_case(name, ".git") ||
         core::text::equal_ignoring_ascii_case(name, ".kiv") ||
         core::text::equal_ignoring_ascii_case(name, ".DS_Store");
}

// The walk of one inventory: the open project root, the excludes and the running totals.
class Walk {
 public:
  // Holds references only: the root, the excludes and the map must outlive the walk, which fills
  // the map in place.
  Walk(const fs::path& root, const ExcludeSet& excludes, std::map<std::string, std::string>& files)
      : root_(root), excludes_(excludes), files_(files) {}

  // Starts the walk at one normalised include. A path that is skipped, excluded or absent succeeds
  // and adds nothing, so files of an include deleted since the baseline show up in a diff as
  // Missing instead of failing the build.
  core::Status include(const std::string& path) {
    size_t pos = 0;
    // Every component is tested, not just the last: "a/.git/config" is dropped at its second part.
    // The walk from a directory tests children one at a time, but an include can name a point
    // below a skipped directory.
    while (pos <= path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      if (is_skipped_name(std::string_view(path).substr(pos, end - pos))) return {};
      pos = end + 1;
    }
    if (matches_globs(excludes_, path)) return {};
    const fs::path full = root_ / path;
    const size_t slash = path.rfind('/');
    // "a/b/c.txt" splits into the parent root/a/b and the name "c.txt"; an include without a slash
    // has the root itself as parent.
    const fs::path parent = slash == std::string::npos ? root_ : root_ / path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return core::fail(platform::io_error(full.native(), errno));
    }
    // The parent is opened exactly: a link on the way fails here rather than leading elsewhere.
    KIV_TRY_ASSIGN(UniqueFd dir, access::open_exact_directory(parent));
    return entry(dir.get(), name, path);
  }

 private:
  // One entry `name` of the open directory `dir`, known to the inventory as `path`.
  core::Status entry(int dir, const std::string& name, const std::string& path) {
    struct stat st {};
    // The entry is looked up relative to the open directory and without following links, so a link
    // is seen as a link and not as its target.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry deleted after its directory was listed counts as absent.
      if (errno == ENOENT) return {};
      return core::fail(platform::io_error((root_ / path).native(), errno));
    }
    // A link is not passed over: it fails the whole inventory unless its path was skipped or
    // excluded earlier.
    if (S_ISLNK(st.st_mode))
      return core::fail(
          core::Error::rule_violation(fmt::format("file inventory refuses symbolic link {}", path)));
    if (S_ISDIR(st.st_mode)) return directory(dir, name, path);
    if (!S_ISREG(st.st_mode))
      return core::fail(
          core::Error::rule_violation(fmt::format("file inventory requires regular files: {}", path)));
    return file(dir, name, path);
  }

  // Reads all names first and closes the stream before descending, so each level of recursion
  // holds one descriptor. Directories get no entry of their own; an empty one leaves no trace in
  // the inventory.
  core::Status directory(int parent, const std::string& name, const std::string& path) {
    auto opened = platform::open_child_directory(parent, name);
    if (!opened) return core::fail(access::exact_open_error(root_ / path, opened.error()));
    // fdopendir takes over the descriptor when it succeeds, so ownership is released here and
    // closed by hand only on failure.
    const int fd = opened->release();
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
      ::close(fd);
      return core::fail(platform::io_error((root_ / path).native(), errno));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (const dirent* e = ::readdir(stream)) {
      const std::string_view child(e->d_name);
      if (child != "." && child != "..") names.emplace_back(child);
    }
    // Saved at once, because dup and closedir below may overwrite errno.
    const int read_error = errno;
    // Children are opened relative to this descriptor, which stays open while they are walked.
    UniqueFd kept(::dup(fd));
    ::closedir(stream);
    if (read_error != 0) return core::fail(platform::io_error((root_ / path).native(), read_error));
    if (!kept) return core::fail(platform::io_error("dup", errno));
    // Directory order varies between file systems; sorting makes the walk, and so the first error
    // reported, repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& child : names) {
      // Checked ahead of the excludes, so a badly encoded name fails the inventory even where a
      // glob might cover it.
      if (!core::text::is_valid_utf8(child)) return core::fail(not_utf8());
      if (is_skipped_name(child)) continue;
      const std::string child_path = path + "/" + child;
      // Testing before entry means an excluded directory is never opened, and links or special
      // files below it cause no failure.
      if (matches_globs(excludes_, child_path)) continue;
      KIV_TRY(entry(kept.get(), child, child_path));
    }
    return {};
  }

  // Hashes one file through a single descriptor and records it under its inventory path.
  core::Status file(int dir, const std::string& name, const std::string& path) {
    // Overlapping includes such as "src" and "src/a.cpp" reach a file twice. The second visit
    // replaces its entry, so it is allowed even when the map is full.
    if (files_.size() >= kMaxFiles && !files_.contains(path))
      return core::fail(core::Error::budget_exceeded(kMaxFiles + 1, kMaxFiles));
    const fs::path full = root_ / path;
    auto opened = platform::open_child_file(dir, name);
    if (!opened) return core::fail(access::exact_open_error(full, opened.error()));
    struct stat before {};
    if (::fstat(opened->get(), &before) != 0) return core::fail(platform::io_error(full.native(), errno));
    // The type is checked again on the opened descriptor, since the name may have been replaced
    // after entry() looked at it.
    if (!S_ISREG(before.st_mode))
      return core::fail(
          core::Error::rule_violation(fmt::format("file inventory requires regular files: {}", path)));
    core::hash::Sha256Stream stream;
    for (;;) {
      const ssize_t got = ::read(opened->get(), buffer_, sizeof buffer_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::fail(platform::io_error(full.native(), errno));
      }
      if (got == 0) break;
      stream.update(std::string_view(buffer_, static_cast<size_t>(got)));
      // The sum sticks at UINT64_MAX instead of wrapping round to a small value that would pass
      // the limit check.
      hashed_ = hashed_ > UINT64_MAX - static_cast<uint64_t>(got) ? UINT64_MAX
                                                                  : hashed_ + static_cast<uint64_t>(got);
      if (hashed_ > kMaxHashedBytes)
        return core::fail(core::Error::budget_exceeded(hashed_, kMaxHashedBytes));
    }
    struct stat after {};
    if (::fstat(opened->get(), &after) != 0) return core::fail(platform::io_error(full.native(), errno));
    // A different size or modification time means the bytes read may mix two states of the file,
    // so no fingerprint is stored.
    if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      return core::fail(
          core::Error::source_stale(fmt::format("file changed during inventory: {}", full.native())));
    files_[path] = stream.finish_fingerprint();
    return {};
  }

  const fs::path& root_;
  const ExcludeSet& excludes_;
  std::map<std::string, std::string>& files_;
  // Counts bytes over all includes of the walk, with a file visited twice counted twice.
  uint64_t hashed_ = 0;
  // One buffer serves the whole recursion, which works because file() finishes with it before
  // returning.
  char buffer_[65536];
};

// Shortens by characters, not bytes, so a multi-byte character is never split. A path of 161
// characters keeps its first 157 and gains "...", giving 160; one of exactly 160 is returned
// whole.
std::string display_path(const std::string& path) {
  size_t chars = 0;
  size_t cut = 0;
  for (size_t i = 0; i < path.size(); ++chars) {
    if (chars == 157) cut = i;
    size_t n = 0;
    core::text::decode_utf8(path, i, &n);
    i += n;
  }
  if (chars <= 160) return path;
  return path.substr(0, cut) + "...";
}

void append_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    core::json::append_quoted(out, list[i]);
  }
  out += ']';
}

}  // namespace

// Normalises an include: "src//a/./b/" becomes "src/a/b". A leading slash, a leading "." and any
// ".." are refused, as are backslashes and invalid UTF-8; "" and the like end up empty and are
// refused too.
core::Result<std::string> parse_inventory_path(std::string_view path) {
  std::string out;
  const auto refused = [] {
    return core::Error::rule_violation(
        "file inventory paths must be relative without dot or parent components");
  };
  if (path.starts_with('/')) return core::fail(refused());
  bool first = true;
  // pos moves one past the end after the last component, which is what stops the loop; a trailing
  // slash yields one more, empty, part.
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return core::fail(refused());
      continue;
    }
    first = false;
    if (part == "..") return core::fail(refused());
    if (!core::text::is_valid_utf8(part) || part.find('\\') != std::string_view::npos)
      return core::fail(not_utf8());
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty())
    return core::fail(core::Error::invalid_input("file inventory requires non-empty relative paths"));
  return out;
}

core::Result<core::glob::Pattern> compile_glob(std::string_view glob) {
  if (glob.empty() || glob.size() > kMaxGlobBytes || glob.front() == '/')
    return core::fail(
        core::Error::invalid_input("file inventory exclude glob must be a short relative pattern"));
  auto compiled = core::glob::Pattern::compile(glob, core::glob::Dialect::inventory());
  if (!compiled) return core::fail(core::Error::invalid_input(compiled.error()));
  return std::move(*compiled);
}

bool matches_globs(const ExcludeSet& excludes, std::string_view path) {
  return std::any_of(excludes.begin(), excludes.end(), [&](const auto& p) { return p.matches(path); });
}

// Hashes a JSON-style text such as [1,["src"],["*.o"],{"src/a.c":"F"}]. Quoting keeps neighbouring
// strings distinct and the map supplies a fixed path order. The digest field is left out, so the
// other fields must be final first. Changing this text invalidates digests already stored.
std::string inventory_digest(const FileInventory& inventory) {
  std::string text = fmt::format("[{},", inventory.schema_version);
  append_list(text, inventory.includes);
  text += ',';
  append_list(text, inventory.exclude_globs);
  text += ",{";
  bool first = true;
  for (const auto& [path, fingerprint] : inventory.files) {
    if (!first) text += ',';
    first = false;
    core::json::append_quoted(text, path);
    text += ':';
    core::json::append_quoted(text, fingerprint);
  }
  text += "}]";
  return core::hash::sha256_fingerprint(text);
}

core::Result<FileInventory> build_inventory(const fs::path& project_root,
                                            const std::vector<std::string>& includes,
                                            const std::vector<std::string>& exclude_globs) {
  // The limits apply to the lists as given, before duplicates are dropped.
  if (includes.empty() || includes.size() > kMaxIncludes || exclude_globs.size() > kMaxExcludes)
    return core::fail(
        core::Error::invalid_input("file inventory requires 1..64 includes and at most 64 excludes"));
  std::error_code ec;
  // Links in the root's own path are resolved here, so only links below the root can make the walk
  // fail.
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return core::fail(core::Error::io(fmt::format("{}: {}", project_root.native(), ec.message())));
  if (!fs::is_directory(root, ec))
    return core::fail(core::Error::invalid_input("file inventory project root must be a directory"));
  // Sets sort and remove duplicates, so the order in which a caller lists includes or globs
  // affects neither the digest nor the policy comparison in diff_inventories.
  std::set<std::string> normalised;
  for (const std::string& include : includes) {
    KIV_TRY_ASSIGN(std::string path, parse_inventory_path(include));
    normalised.insert(std::move(path));
  }
  std::set<std::string> globs(exclude_globs.begin(), exclude_globs.end());
  ExcludeSet excludes;
  for (const std::string& glob : globs) {
    KIV_TRY_ASSIGN(core::glob::Pattern pattern, compile_glob(glob));
    excludes.push_back(std::move(pattern));
  }
  FileInventory inventory;
  inventory.includes.assign(normalised.begin(), normalised.end());
  inventory.exclude_globs.assign(globs.begin(), globs.end());
  // Allocated on the heap because the object contains the 64 KiB read buffer.
  auto walk = std::make_unique<Walk>(root, excludes, inventory.files);
  for (const std::string& include : inventory.includes) KIV_TRY(walk->include(include));
  inventory.digest = inventory_digest(inventory);
  return inventory;
}

core::Status verify_inventory(const FileInventory& inventory) {
  if (inventory.schema_version != kInventorySchemaVersion || inventory_digest(inventory) != inventory.digest)
    return core::fail(
        core::Error::source_conflict("file inventory has an unsupported schema or invalid digest"));
  return {};
}

core::Result<FileInventoryDiff> diff_inventories(const FileInventory& baseline,
                                                 const FileInventory& current) {
  KIV_TRY(verify_inventory(baseline));
  KIV_TRY(verify_inventory(current));
  if (baseline.includes != current.includes || baseline.exclude_globs != current.exclude_globs)
    return core::fail(core::Error::source_conflict(
        "file inventory selection policy changed; review and create a new baseline"));
  FileInventoryDiff diff;
  // Counts every change but lists only the first kMaxListedChanges, in path order.
  const auto note = [&](const std::string& path, ChangeKind kind) {
    ++diff.total_changes;
    if (diff.changes.size() < kMaxListedChanges) diff.changes.push_back({display_path(path), kind});
  };
  auto a = baseline.files.begin();
  auto b = current.files.begin();
  // Both maps are sorted by path, so one pass suffices. With baseline a, b, c and current b, c, d,
  // where c differs, it notes a as Missing, c as Changed and d as Added. The end checks come first
  // in each condition, so neither iterator is read past its map.
  while (a != baseline.files.end() || b != current.files.end()) {
    if (b == current.files.end() || (a != baseline.files.end() && a->first < b->first)) {
      note(a->first, ChangeKind::Missing);
      ++a;
    } else if (a == baseline.files.end() || b->first < a->first) {
      note(b->first, ChangeKind::Added);
      ++b;
    } else {
      if (a->second != b->second) note(a->first, ChangeKind::Changed);
      ++a;
      ++b;
    }
  }
  // Cannot go below zero, since each listed change was counted first.
  diff.omitted_changes = diff.total_changes - diff.changes.size();
  diff.fresh = diff.total_changes == 0;
  return diff;
}

}  // namespace kiv::source::inventory
