/*
 * Runs Git for a project folder, either once per command or through a long-lived `cat-file` child
 * that answers many object questions. The child answers in the order asked, so each method must
 * read every answer it caused, including the line feed after an object's bytes, before the next
 * question goes out. Questions are followed by "flush", without which buffered answers would not
 * arrive. blobs() works in groups: it finds ids through cached tree listings, asks for type and
 * size, and then fetches only the contents that fit. Failures of the child come back as
 * source_unavailable errors.
 */
#include "source/locator/git.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace kiv::source::locator {
namespace {

platform::SpawnOptions git_spawn_options() {
  // An inherited GIT_DIR or similar variable would override the folder given with -C, so these are
  // removed. GIT_OPTIONAL_LOCKS=0 keeps Git from taking locks just to refresh its index.
  return {.env_remove = git_repository_variables(), .env_set = {{"GIT_OPTIONAL_LOCKS", "0"}}};
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // 30000 ms reads as "30 s", while 1500 ms stays "1500 ms" rather than being rounded.
  return ms % 1000 == 0 ? fmt::format("Git: timed out after {} s", ms / 1000)
                        : fmt::format("Git: timed out after {} ms", ms);
}

}  // namespace

const std::vector<std::string>& git_repository_variables() {
  // `git rev-parse --local-env-vars`, plus the namespace that selects refs.
  static const std::vector<std::string> names = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                 "GIT_CONFIG",
                                                 "GIT_CONFIG_PARAMETERS",
                                                 "GIT_CONFIG_COUNT",
                                                 "GIT_OBJECT_DIRECTORY",
                                                 "GIT_DIR",
                                                 "GIT_WORK_TREE",
                                                 "GIT_IMPLICIT_WORK_TREE",
                                                 "GIT_GRAFT_FILE",
                                                 "GIT_INDEX_FILE",
                                                 "GIT_NO_REPLACE_OBJECTS",
                                                 "GIT_REPLACE_REF_BASE",
                                                 "GIT_PREFIX",
                                                 "GIT_INTERNAL_SUPER_PREFIX",
                                                 "GIT_SHALLOW_FILE",
                                                 "GIT_COMMON_DIR",
                                                 "GIT_NAMESPACE"};
  return names;
}

core::Result<std::string> run_git(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& args, const GitOptions& options) {
  std::vector<std::string> argv{options.program, "-C", project_root.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, git_spawn_options(),
                                    {.stdout_cap = options.output_cap, .timeout = options.timeout});
  if (!run) {
    // The spawner's text is "<program>: <system error text>".
    std::string_view text = run.error().text;
    const std::string prefix = options.program + ": ";
    // The program name is cut off so that the message does not carry two prefixes.
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return core::fail(core::Error::source_unavailable(fmt::format("Git: {}", text)));
  }
  // The order of these checks matters: a timeout wins over everything, and an output that
  // overflowed is returned before the exit status is looked at.
  if (run->timed_out) return core::fail(core::Error::source_unavailable(timeout_text(options.timeout)));
  // Cut short on purpose: the caller sees more than its cap and refuses.
  if (run->stdout_overflow) return std::move(run->stdout_bytes);
  if (!run->status.success())
    return core::fail(core::Error::source_unavailable(
        std::string(core::text::trim(core::text::lossy_utf8(run->stderr_bytes)))));
  return std::move(run->stdout_bytes);
}

core::Result<GitObjectReader> GitObjectReader::start(const std::filesystem::path& project_root,
                                                     const GitOptions& options) {
  // With --buffer answers wait for an explicit "flush", so a group of
  // questions costs one round trip.
  const std::vector<std::string> argv{options.program,   "-C",      project_root.native(), "cat-file",
                                      "--batch-command", "--buffer"};
  auto child = platform::PipedChild::start(argv, git_spawn_options());
  if (!child) {
    std::string_view text = child.error().text;
    const std::string prefix = options.program + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return core::fail(core::Error::source_unavailable(fmt::format("Git: {}", text)));
  }
  GitObjectReader reader;
  reader.child_ = std::move(*child);
  reader.options_ = options;
  return reader;
}

core::Error GitObjectReader::failure(const core::Error& error) const {
  // After a timeout the pipe error is only a consequence, so the timeout is reported instead.
  if (child_.timed_out()) return core::Error::source_unavailable(timeout_text(options_.timeout));
  return core::Error::source_unavailable(fmt::format("Git: {}", error.text));
}

core::Result<GitObjectInfo> GitObjectReader::ask(std::string_view command, std::string_view object) {
  // A line break would turn one question into two, and every later answer would be matched to the
  // wrong question.
  if (object.find('\n') != std::string_view::npos)
    return core::fail(core::Error::invalid_input("Git object name holds a line break"));
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  if (auto sent = child_.write_all(fmt::format("{} {}\nflush\n", command, object), deadline); !sent)
    return core::fail(failure(sent.error()));
  return read_answer(object, deadline);
}

core::Result<GitObjectInfo> GitObjectReader::read_answer(std::string_view object,
                                                         platform::PipedChild::Deadline deadline) {
  // "<id> <type> <size>", or "<object> missing" / "<object> ambiguous".
  auto line = child_.read_line(deadline, object.size() + 256);
  if (!line) return core::fail(failure(line.error()));
  const std::string_view text = *line;
  // The end of the line is tested, since the echoed name may itself hold spaces. An object that is
  // not there is a successful answer with `found` left false.
  if (text.ends_with(" missing") || text.ends_with(" ambiguous")) return GitObjectInfo{};
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos)
    return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
  GitObjectInfo info{.found = true,
                     .id = std::string(text.substr(0, first)),
                     .type = std::string(text.substr(first + 1, second - first - 1))};
  const std::string_view size = text.substr(second + 1);
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), info.size);
  // The number must fill the rest of the line; "12x" or an empty size is refused, because a wrong
  // size would misplace all the reads that follow.
  if (size.empty() || ec != std::errc() || end != size.data() + size.size())
    return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
  return info;
}

core::Result<GitObjectInfo> GitObjectReader::info(std::string_view object) {
  return ask("info", object);
}

core::Result<GitBlob> GitObjectReader::blob(std::string_view object, uint64_t cap) {
  GitBlob out;
  KIV_TRY_ASSIGN(out.info, ask("contents", object));
  // `read` stays false on the early returns, which tells a blob that was not fetched from an empty
  // one.
  if (!out.info.found) return out;
  if (out.info.type != "blob" || out.info.size > cap) {
    // The child is mid-answer; it is ended rather than read to the end of bytes nobody wants.
    child_ = platform::PipedChild();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  // The bytes are followed by one line feed.
  auto bytes = child_.read_exact(static_cast<size_t>(out.info.size) + 1, deadline);
  if (!bytes) return core::fail(failure(bytes.error()));
  bytes->pop_back();
  out.bytes = std::move(*bytes);
  out.read = true;
  return out;
}

// Looks up an object's id through the listing of its folder, so that many files of one folder cost
// one tree read. An empty result means that the caller should ask by name.
core::Result<std::string> GitObjectReader::blob_id(const std::string& object) {
  const size_t colon = object.find(':');
  const size_t slash = object.rfind('/');
  if (colon == std::string::npos || colon == 0) return std::string();
  // "HEAD:docs/a.md" splits into the tree "HEAD:docs" and the entry "a.md". "origin/main:a.md" has
  // its last slash before the colon, so the tree is "origin/main:", the root.
  const bool top = slash == std::string::npos || slash < colon;
  const std::string tree_name = top ? object.substr(0, colon + 1) : object.substr(0, slash);
  const std::string entry = object.substr(top ? colon + 1 : slash + 1);
  auto tree = trees_.find(tree_name);
  // The empty listing is stored before anything is asked, so a tree that turns out unusable is not
  // requested again. A listing once read is kept, even if the ref moves later.
  if (tree == trees_.end())
    tree = trees_.emplace(tree_name, TreeEntries{}).first;
  else
    return entry_id(tree->second, entry);
  // The tree is read once; a tree that is missing, not a tree or too big
  // leaves its entries to be asked by name.
  constexpr uint64_t kTreeCap = uint64_t{16} << 20;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  if (auto sent = child_.write_all(fmt::format("info {}\nflush\n", tree_name), deadline); !sent)
    return core::fail(failure(sent.error()));
  KIV_TRY_ASSIGN(GitObjectInfo info, read_answer(tree_name, deadline));
  if (!info.found || info.type != "tree" || info.size > kTreeCap ||
      (info.id.size() != 40 && info.id.size() != 64))
    return std::string();
  // Contents are requested by id, not by name, so they belong to the object whose type and size
  // were just checked even if the ref has moved in between.
  if (auto sent = child_.write_all(fmt::format("contents {}\nflush\n", info.id), deadline); !sent)
    return core::fail(failure(sent.error()));
  KIV_TRY_ASSIGN(GitObjectInfo again, read_answer(info.id, deadline));
  if (again.id != info.id || again.size != info.size)
    return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
  auto bytes = child_.read_exact(static_cast<size_t>(info.size) + 1, deadline);
  if (!bytes) return core::fail(failure(bytes.error()));
  // Entries: "<mode> <name>\0" and the raw object id.
  const size_t raw = info.id.size() / 2;
  std::string_view rest(bytes->data(), bytes->size() - 1);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    // The first NUL ends the name. The raw id after it may hold any byte, spaces and NULs
    // included, so it is skipped by length and never searched.
    const size_t nul = rest.find('\0');
    if (space == std::string_view::npos || nul == std::string_view::npos || space > nul ||
        rest.size() < nul + 1 + raw) {
      tree->second.clear();  // unreadable: every entry is asked by name
      break;
    }
    // Only plain files are taken from the tree; links, folders and
    // submodules are asked by name, whose answer is the reference.
    const std::string_view mode = rest.substr(0, space);
    if (mode == "100644" || mode == "100755") {
      std::string hex;
      for (unsigned char c : rest.substr(nul + 1, raw)) hex += fmt::format("{:02x}", c);
      tree->second.emplace(std::string(rest.substr(space + 1, nul - space - 1)), std::move(hex));
    }
    // For "100644 a.md" the NUL is at 11, so with a 20-byte id the next entry starts at 32.
    rest.remove_prefix(nul + 1 + raw);
  }
  return entry_id(tree->second, entry);
}

core::Result<std::vector<GitBlob>> GitObjectReader::blobs(const std::vector<std::string>& objects,
                                                          uint64_t cap, uint64_t budget) {
  // All names are checked before the first write, so a bad one leaves no unread answers behind.
  for (const std::string& object : objects)
    if (object.find('\n') != std::string::npos)
      return core::fail(core::Error::invalid_input("Git object name holds a line break"));
  // A group's questions must fit in the pipe to the child at once (one page
  // at the least), or the child could block on answers nobody reads yet.
  constexpr size_t kGroupBytes = 4096;
  std::vector<GitBlob> out(objects.size());
  size_t begin = 0;
  while (begin < objects.size()) {
    size_t end = begin;
    size_t bytes = 0;
    // The first name is taken whatever its length, so every pass advances. Names of 90 bytes count
    // 100 each: 40 of them fit, and the next would make 4100.
    while (end < objects.size() && (end == begin || bytes + objects[end].size() + 10 <= kGroupBytes))
      bytes += objects[end++].size() + 10;

    std::string questions;
    for (size_t i = begin; i < end; ++i) {
      // blob_id may hold its own exchange with the child. The questions are therefore collected in
      // a string and sent after the loop; sent one by one, their answers would mix with those for
      // trees.
      KIV_TRY_ASSIGN(std::string id, blob_id(objects[i]));
      questions += fmt::format("info {}\n", id.empty() ? objects[i] : id);
    }
    questions += "flush\n";
    auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    if (auto sent = child_.write_all(questions, deadline); !sent) return core::fail(failure(sent.error()));
    for (size_t i = begin; i < end; ++i) {
      // One answer is read per question, in the same order; the name passed here only sets the
      // line limit.
      KIV_TRY_ASSIGN(out[i].info, read_answer(objects[i], deadline));
    }

    questions.clear();
    std::vector<size_t> wanted;
    for (size_t i = begin; i < end; ++i) {
      const GitObjectInfo& info = out[i].info;
      // Skipped objects keep their info with `read` false. The budget is spent in request order,
      // and a blob that does not fit does not stop later ones: with 100 left, sizes 60, 50 and 30
      // give the first and third, leaving 10.
      if (!info.found || info.type != "blob" || info.size > cap || info.size > budget) continue;
      budget -= info.size;
      wanted.push_back(i);
      questions += fmt::format("contents {}\n", info.id);
    }
    // This must come before the `continue`, or a group with nothing to fetch would repeat forever.
    begin = end;
    if (wanted.empty()) continue;
    questions += "flush\n";
    deadline = std::chrono::steady_clock::now() + options_.timeout;
    if (auto sent = child_.write_all(questions, deadline); !sent) return core::fail(failure(sent.error()));
    for (size_t i : wanted) {
      KIV_TRY_ASSIGN(GitObjectInfo again, read_answer(out[i].info.id, deadline));
      // A different id or size means that the answers are out of step with the questions, so the
      // bytes that follow cannot be assigned to this object.
      if (again.id != out[i].info.id || again.size != out[i].info.size)
        return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
      // The bytes are followed by one line feed.
      auto bytes = child_.read_exact(static_cast<size_t>(again.size) + 1, deadline);
      if (!bytes) return core::fail(failure(bytes.error()));
      bytes->pop_back();
      out[i].bytes = std::move(*bytes);
      out[i].read = true;
    }
  }
  return out;
}

}  // namespace kiv::source::locator
