// Running `git` for source snapshots. The child runs `git -C <root>` with the
// variables that would make it use another repository removed (an inherited
// GIT_DIR from a hook must not redirect the indexer), GIT_OPTIONAL_LOCKS=0 so a
// read never takes the index lock, empty standard input, its output captured
// up to a cap, and a time limit after which it is killed with everything it
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/process.hpp"

namespace kiv::source::locator {

struct GitOptions {
  std::string program = "git";
  std::chrono::milliseconds timeout{30000};
  // Output beyond this ends the run; the result then holds cap + 1 bytes.
  size_t output_cap = size_t{1} << 20;
};

// The repository-selecting variables removed from git's environment.
const std::vector<std::string>& git_repository_variables();

// Standard output of `git -C <root> <args...>`. Errors (SourceUnavailable):
// "Git: <system error text>" (cannot start), "Git: timed out after 30 s", or
// git's trimmed standard error on a non-zero exit.
core::Result<std::string> run_git(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& args, const GitOptions& options = {});

// What a running `git cat-file` reports about one object.
struct GitObjectInfo {
  bool found = false;  // false when git finds no such object or the name is ambiguous
  std::string id;
  std::string type;  // "blob", "tree", "commit", "tag"
  uint64_t size = 0;
};

// A blob read by GitObjectReader::blob; `read` tells whether `bytes` holds it.
struct GitBlob {
  GitObjectInfo info;
  bool read = false;
  std::string bytes;
};

// One `git cat-file --batch-command` child of a project root that answers many
// object reads, so reading a thousand blobs costs one process instead of two
// thousand. It runs under the same environment rules as run_git; each answer
// must come within the options' timeout, else the child is killed and the read
// fails with the same "Git: timed out after <n> s". Object names holding a
// line break cannot be asked here.
class GitObjectReader {
 public:
  static core::Result<GitObjectReader> start(const std::filesystem::path& project_root,
                                             const GitOptions& options = {});

  // The object's type and size.
  core::Result<GitObjectInfo> info(std::string_view object);
  // The object's type, size and, for a blob of at most `cap` bytes, its
  // bytes, in one round trip: the size is read before any byte. Any other
  // object (missing, not a blob, too large) is left unread and ends the
  // child, after which every call fails: start another.
  core::Result<GitBlob> blob(std::string_view object, uint64_t cap);
  // blob() for many objects with few round trips: the sizes of a group of
  // objects are asked together, then the bytes of the group's blobs of at
  // most `cap` bytes, in all at most `budget` bytes; the others are answered
  // unread (`read` false), and the child keeps answering. A failure leaves
  // the child unusable, like blob()'s.
  core::Result<std::vector<GitBlob>> blobs(const std::vector<std::string>& objects, uint64_t cap,
                                           uint64_t budget);

 private:
  core::Result<GitObjectInfo> ask(std::string_view command, std::string_view object);
  core::Result<GitObjectInfo> read_answer(std::string_view object, platform::PipedChild::Deadline deadline);
  // The id of the plain file that "<commit>:<path>" names, taken from its
  // folder's tree (read once per folder): git would otherwise read and
  // search the whole folder's tree again for every name. Empty when the
  // name is to be asked as it is.
  core::Result<std::string> blob_id(const std::string& object);
  using TreeEntries = std::map<std::string, std::string>;  // file name -> object id
  static std::string entry_id(const TreeEntries& tree, const std::string& name) {
    auto found = tree.find(name);
    return found == tree.end() ? std::string() : found->second;
  }
  core::Error failure(const core::Error& error) const;

  platform::PipedChild child_;
  GitOptions options_;
  std::map<std::string, TreeEntries> trees_;  // "<commit>:<folder>" -> its plain files
};

}  // namespace kiv::source::locator
