/*
 * Turns a registered decision source into a sorted list of document locations and gives locations
 * their locator text. The parsed locator picks the route: a file locator leads to a directory
 * walk, a Git locator to git commands run against one resolved commit. Both routes share the name
 * rules, leave out hidden names and links, and stop with a budget error past the same limit. A
 * failing step ends the listing with its error, so the caller gets a complete list or none. Listed
 * Git locations carry the commit, and the naming functions put the registered revision back before
 * making text.
 */
#include "source/decisions/decision_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/text.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/adapter_options.hpp"

namespace kiv::source::decisions {
namespace {

using core::Error;
namespace fs = std::filesystem;

// Only the part after the last dot counts: "a.MD" passes, "a.md.txt" and a name without a dot do
// not.
bool has_document_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  return core::text::equal_ignoring_ascii_case(ext, "md") ||
         core::text::equal_ignoring_ascii_case(ext, "markdown");
}

bool is_document(std::string_view file_name) {
  return has_document_extension(file_name) && !is_folder_companion(file_name);
}

Error system_error(int err) {
  return Error::source_unavailable(std::generic_category().message(err));
}

Error over_limit(uint64_t count) {
  return Error::budget_exceeded(count, kDecisionFolderLimit);
}

// Closes the directory stream (and with it the descriptor it took over).
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Other covers whatever is neither listed nor entered, links included.
enum class EntryType { Folder, File, Other };

// The entry's type without following a link: d_type where the file system
// fills it, else an lstat relative to the open folder.
core::Result<EntryType> entry_type(int folder, const dirent& entry) {
  unsigned char t = entry.d_type;
  if (t == DT_UNKNOWN) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes this branch agree with d_type: a link comes out as Other here too.
    // Without it, a link to a file would be listed on file systems that leave d_type unknown.
    if (fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return core::fail(system_error(errno));
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    return EntryType::Other;
  }
  if (t == DT_DIR) return EntryType::Folder;
  if (t == DT_REG) return EntryType::File;
  return EntryType::Other;  // links, devices, sockets, pipes
}

// Walks the folders with an explicit stack instead of recursion. Results come in directory order,
// which the file system chooses, so the caller sorts them.
core::Result<std::vector<locator::SourceLocator>> list_folder(const fs::path& top, bool recursive) {
  std::error_code ec;
  // With the error code overload, a missing or unreadable path also gives false, and so ends in
  // this same error rather than an exception.
  if (!fs::is_directory(top, ec))
    return core::fail(Error::invalid_input("decision source must be a directory"));
  std::vector<locator::SourceLocator> documents;
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    KIV_TRY_ASSIGN(platform::UniqueFd fd, access::open_exact_directory(folder));
    int raw = fd.get();
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(raw));
    if (!dir) return core::fail(system_error(errno));
    // The stream owns the descriptor from here on, so the guard must let go or it would be closed
    // twice. Releasing after the null check leaves the guard to close it when fdopendir fails. The
    // number in raw stays usable while dir lives.
    fd.release();
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart.
      errno = 0;
      dirent* entry = readdir(dir.get());
      if (!entry) {
        if (errno != 0) return core::fail(system_error(errno));
        break;
      }
      std::string_view name = entry->d_name;
      // Hidden entries (".", ".." included) are never documents nor entered.
      if (name.starts_with('.')) continue;
      KIV_TRY_ASSIGN(EntryType type, entry_type(raw, *entry));
      if (type == EntryType::Folder) {
        // The name is copied into the new path because the entry's buffer may be overwritten by
        // the next readdir.
        if (recursive) stack.push_back(folder / std::string(name));
      } else if (type == EntryType::File && is_document(name)) {
        documents.push_back(locator::FileLocator{folder / std::string(name)});
      }
      // Counting waiting folders also bounds a walk through many folders with few documents: 4000
      // documents and 97 waiting folders make 4097 and fail. A folder stops counting once it is
      // popped.
      uint64_t pending = documents.size() + stack.size();
      if (pending > kDecisionFolderLimit) return core::fail(over_limit(pending));
    }
  }
  return documents;
}

// Runs git and vets the whole output before anything parses it. Since a listing is checked as one
// text, a single path that is not UTF-8 fails it, even if that path is no document.
core::Result<std::string> git_text(const fs::path& root, const std::vector<std::string>& args,
                                   const locator::GitOptions& git) {
  KIV_TRY_ASSIGN(std::string out, locator::run_git(root, args, git));
  if (out.size() > git.output_cap)
    return core::fail(Error::source_unavailable("Git: output exceeds its cap"));
  if (!core::text::is_valid_utf8(out))
    return core::fail(Error::invalid_input("Git output is not valid UTF-8"));
  return out;
}

// P's normal components joined with "/", "." components left out.
core::Result<std::string> tree_path(std::string_view path) {
  std::string out;
  for (const fs::path& part : fs::path(std::string(path))) {
    std::string c = part.string();
    if (c.empty() || c == "." || c == "/") continue;
    if (!core::text::is_valid_utf8(c)) return core::fail(Error::invalid_input("Git path must be UTF-8"));
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool hidden_component(std::string_view path) {
  size_t start = 0;
  // The bound includes path.size(), so an empty last component is still looked at and the loop
  // then ends. ".drafts/0003-c.md" is hidden by its first component, although the file name alone
  // is not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start).starts_with('.')) return true;
    start = end + 1;
  }
  return false;
}

core::Result<std::vector<locator::SourceLocator>> list_tree(const fs::path& root,
                                                            const locator::GitLocator& source, bool recursive,
                                                            locator::GitOptions git) {
  // "^{commit}" peels an annotated tag to its commit and rejects a revision that leads to none.
  // "--end-of-options" keeps a revision starting with "-" from being read as an option. The later
  // calls use the commit, so a branch moving in between cannot mix two states.
  KIV_TRY_ASSIGN(
      std::string resolved,
      git_text(root, {"rev-parse", "--verify", "--end-of-options", source.rev + "^{commit}"}, git));
  std::string commit(core::text::trim(resolved));
  // The prefix is the project root's path inside the repository, with a trailing slash ("sub/"),
  // or empty at the top. Object names with "commit:path" count from the top, so root "sub" and
  // path "adr" need "<commit>:sub/adr".
  KIV_TRY_ASSIGN(std::string prefix, git_text(root, {"rev-parse", "--show-prefix"}, git));
  while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
  KIV_TRY_ASSIGN(std::string tree, tree_path(source.path));
  std::string object = commit + ":" + prefix + tree;
  KIV_TRY_ASSIGN(std::string type, git_text(root, {"cat-file", "-t", object}, git));
  // git ends the type with a newline, so the comparison includes it. A path to a file yields
  // "blob\n" and is refused here.
  if (type != "tree\n") return core::fail(Error::invalid_input("Git decision source must be a tree"));
  // A tree listing grows with every entry, documents or not.
  git.output_cap = std::max<size_t>(git.output_cap, size_t{64} << 20);
  // Without --full-tree, git run from a subfolder of the repository would list
  // only the entries below that subfolder's name, relative to it.
  std::vector<std::string> args = recursive
                                      ? std::vector<std::string>{"ls-tree", "--full-tree", "-r", "-z", object}
                                      : std::vector<std::string>{"ls-tree", "--full-tree", "-z", object};
  KIV_TRY_ASSIGN(std::string listing, git_text(root, args, git));
  std::vector<locator::SourceLocator> documents;
  size_t start = 0;
  // With -z each record ends in a NUL and paths come unquoted, so a name holding a newline or a
  // quote stays whole. A record reads "<mode> blob <id>", a tab, then the path relative to the
  // listed tree.
  while (start < listing.size()) {
    size_t end = listing.find('\0', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view record(listing.data() + start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return core::fail(Error::source_unavailable("invalid Git tree entry"));
    std::string_view header = record.substr(0, tab);
    std::string_view path = record.substr(tab + 1);
    // The mode test drops links (120000), submodules (160000) and, in a flat listing, subfolders
    // (040000).
    bool blob =
        header.size() > 11 && (header.starts_with("100644 blob ") || header.starts_with("100755 blob "));
    const size_t slash = path.rfind('/');
    const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!blob || hidden_component(path) || !is_document(file_name)) continue;
    // Checked before the push, so exactly 4096 documents pass and the next one is reported as
    // 4097.
    if (documents.size() == kDecisionFolderLimit) return core::fail(over_limit(documents.size() + 1));
    // The path is rebuilt from the tree path without the repository prefix, which keeps the
    // locator relative to the project root.
    std::string joined = tree.empty() ? std::string(path) : tree + "/" + std::string(path);
    documents.push_back(locator::GitLocator{commit, std::move(joined)});
  }
  return documents;
}

}  // namespace

bool is_folder_companion(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  const std::string stem =
      core::text::to_lower(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  if (stem == "readme" || stem == "index") return true;
  std::vector<std::string_view> words;
  // Splits the stem into whole words and drops empty ones. "0012-use-templates" holds "templates",
  // not "template", and so stays a record. The words are views into stem, which must outlive them.
  for (size_t start = 0; start <= stem.size();) {
    size_t end = stem.find_first_of("-_. ", start);
    if (end == std::string::npos) end = stem.size();
    if (end > start) words.emplace_back(stem.data() + start, end - start);
    start = end + 1;
  }
  if (std::ranges::find(words, std::string_view("template")) == words.end()) return false;
  // A record numbered from 1 is a decision whatever its words; a template may be numbered 0.
  const std::string_view first = words.front();
  const bool numbered = std::ranges::all_of(first, [](char c) { return c >= '0' && c <= '9'; });
  return !numbered || std::ranges::all_of(first, [](char c) { return c == '0'; });
}

core::Result<std::vector<locator::SourceLocator>> list_decision_files(const fs::path& root,
                                                                      const manifest::Manifest& manifest,
                                                                      const manifest::SourceSpec& spec,
                                                                      const locator::GitOptions& git) {
  KIV_TRY_ASSIGN(manifest::DirectoryOptions options, manifest::load_directory_options(spec));
  KIV_TRY_ASSIGN(locator::SourceLocator source, locator::parse_locator(root, manifest.project, spec));
  std::vector<locator::SourceLocator> documents;
  if (const auto* file = std::get_if<locator::FileLocator>(&source)) {
    KIV_TRY_ASSIGN(documents, list_folder(file->path, options.recursive));
  } else {
    KIV_TRY_ASSIGN(documents, list_tree(root, std::get<locator::GitLocator>(source), options.recursive, git));
  }
  // A view of each location's text: the sort compares thousands of them, and a copy each time costs more.
  auto key = [](const locator::SourceLocator& l) -> std::string_view {
    if (const auto* f = std::get_if<locator::FileLocator>(&l)) return f->path.native();
    return std::get<locator::GitLocator>(l).path;
  };
  // The views are taken afresh for each comparison, because sorting moves the strings they point
  // into. Disk keys are full paths, so "adr/sub/0004-d.markdown" sorts after
  // "adr/0005-template-engine.md".
  std::sort(
      documents.begin(), documents.end(),
      [&](const locator::SourceLocator& a, const locator::SourceLocator& b) { return key(a) < key(b); });
  return documents;
}

core::Result<std::vector<locator::SourceLocator>> list_decision_files(const fs::path& root,
                                                                      const manifest::Manifest& manifest,
                                                                      const manifest::SourceSpec& spec) {
  return list_decision_files(root, manifest, spec, locator::GitOptions{});
}

namespace {

// The locator text of a document of the registered source `registered`.
core::Result<std::string> document_text(const locator::SourceLocator& registered,
                                        const locator::SourceLocator& location) {
  const auto* git = std::get_if<locator::GitLocator>(&registered);
  const auto* document = std::get_if<locator::GitLocator>(&location);
  if (git && document) return locator::check_source_location(locator::GitLocator{git->rev, document->path});
  return locator::check_source_location(location);
}

}  // namespace

// Parses the spec on each call; for a whole list, directory_source_mapping does that once.
core::Result<std::string> resolve_directory_source(const fs::path& root, const manifest::Manifest& manifest,
                                                   const manifest::SourceSpec& spec,
                                                   const locator::SourceLocator& location) {
  KIV_TRY_ASSIGN(locator::SourceLocator registered, locator::parse_locator(root, manifest.project, spec));
  return document_text(registered, location);
}

core::Result<std::vector<std::pair<locator::SourceLocator, std::string>>> directory_source_mapping(
    std::vector<locator::SourceLocator> locations, const fs::path& root, const manifest::Manifest& manifest,
    const manifest::SourceSpec& spec) {
  std::vector<std::pair<locator::SourceLocator, std::string>> out;
  out.reserve(locations.size());
  // Stays empty for other adapters, and the loop below uses that to choose how the text is made.
  std::optional<locator::SourceLocator> registered;
  if (spec.adapter == "markdown-directory-v1") {
    // Parsed once for the whole folder rather than once per document.
    KIV_TRY_ASSIGN(registered, locator::parse_locator(root, manifest.project, spec));
  }
  for (locator::SourceLocator& location : locations) {
    std::string text;
    if (registered) {
      KIV_TRY_ASSIGN(text, document_text(*registered, location));
    } else {
      KIV_TRY_ASSIGN(text, locator::check_source_location(location));
    }
    // The text is made first because the location is moved from here. Pairs keep the order of the
    // input, and one failing location fails the whole mapping.
    out.emplace_back(std::move(location), std::move(text));
  }
  return out;
}

}  // namespace kiv::source::decisions
