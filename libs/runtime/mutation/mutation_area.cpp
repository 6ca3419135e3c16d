/*
 * Keeps a project's mutation directories under `.kiv/mutations`, so that a change can be recorded
 * on disk in full before anything relies on it. A writer calls prepare_mutation_directory, fills
 * the hidden directory through its descriptor, saves a receipt with replace_receipt and then
 * publishes, which renames the directory to its final name. Readers come in through
 * read_mutation_receipt, which creates nothing in a project without a mutation area. Below the
 * project root, entries are reached relative to open directory descriptors, and an entry's kind is
 * checked before it is used. Sweeps of leftovers run at the start of a prepare and of a receipt
 * save, and their failures are ignored.
 */
#include "runtime/mutation/mutation_area.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {
namespace {

using source::access::path_label;

}  // namespace

// The writer chooses the key rule and the refusal text but is not part of the hashed text. Two
// writers other than Organization therefore get the same hash for the same project and key.
core::Result<std::string> request_hash(std::string_view project_id, std::string_view request_key,
                                       RequestWriter writer) {
  if (writer == RequestWriter::Organization) {
    bool controls = false;
    for (size_t i = 0; i < request_key.size();) {
      size_t length = 1;
      // Control characters are looked for in decoded characters, not bytes. The bytes C2 85 decode
      // to U+0085 and are refused, while in C3 80 (U+00C0) the second byte, 0x80, is only a
      // continuation and must not count as a control.
      const char32_t c = core::text::decode_utf8(request_key, i, &length);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) controls = true;
      // A step of at least one byte keeps the loop moving even if decoding reports a length of
      // zero.
      i += std::max<size_t>(length, 1);
    }
    // Only an empty key is refused here, not a blank one: three spaces pass, since 0x20 lies just
    // above the control range.
    if (request_key.empty() || request_key.size() > 512 || controls)
      return core::fail(core::Error::invalid_input(std::string(request_key_refusal(writer))));
    return core::hash::sha256_hex(core::codec::to_text(std::string(request_key)));
  }
  if (!core::text::is_bounded_without_control(request_key, 512))
    return core::fail(core::Error::invalid_input(std::string(request_key_refusal(writer))));
  // The secret screen runs after the shape check, so a malformed key is refused in the writer's
  // own words before it is screened.
  KIV_TRY(core::secrets::reject_secret_str(request_key));
  // The JSON array quotes both parts, so no key can contain text that shifts the border between
  // project id and key. The id goes in through `canonical`, so the hash follows that form and not
  // the caller's spelling.
  const core::Json pair = core::Json::array({core::ulid::canonical(project_id), std::string(request_key)});
  return core::hash::sha256_hex(core::json::compact(pair));
}

namespace {

// `<root>/.kiv`, which must be a real directory.
core::Result<platform::UniqueFd> open_kiv_dir(const std::filesystem::path& project_root) {
  KIV_TRY_ASSIGN(platform::UniqueFd root, source::access::open_exact_directory(project_root));
  const std::filesystem::path kiv_path = project_root / ".kiv";
  auto kiv_status = platform::entry_status(root.get(), ".kiv");
  // errno still belongs to the failed status call here; another system call placed in between
  // could overwrite it.
  if (!kiv_status) return core::fail(platform::io_error(kiv_path.native(), errno));
  // A missing `.kiv` is an Io error with ENOENT and is not created: only `mutations` below it is
  // made on demand.
  if (!*kiv_status) return core::fail(platform::io_error(kiv_path.native(), ENOENT));
  if (!S_ISDIR((*kiv_status)->st_mode))
    return core::fail(core::Error::rule_violation(
        fmt::format("{}: runtime directory must not be a symlink", path_label(kiv_path))));
  // Opened relative to the root descriptor already held, so the project path is not resolved a
  // second time between the check and the open.
  auto kiv = source::access::open_child_directory(root.get(), ".kiv");
  if (!kiv)
    return core::fail(core::Error::source_unavailable(
        fmt::format("{}: {}", path_label(kiv_path), platform::system_error_text(kiv.error()))));
  return std::move(*kiv);
}

}  // namespace

core::Result<platform::UniqueFd> open_runtime_dir(const std::filesystem::path& project_root) {
  KIV_TRY_ASSIGN(platform::UniqueFd kiv, open_kiv_dir(project_root));
  return ensure_real_directory(kiv.get(), "mutations", project_root / ".kiv" / "mutations");
}

core::Result<std::optional<platform::UniqueFd>> open_runtime_dir_if_present(
    const std::filesystem::path& project_root) {
  KIV_TRY_ASSIGN(platform::UniqueFd kiv, open_kiv_dir(project_root));
  // Absence is settled before ensure_real_directory is called, because that function begins by
  // creating the directory. For an entry that is present, its creation step just meets EEXIST and
  // the kind check follows.
  KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(kiv.get(), "mutations"));
  if (!entry) return std::optional<platform::UniqueFd>{};
  KIV_TRY_ASSIGN(platform::UniqueFd area,
                 ensure_real_directory(kiv.get(), "mutations", project_root / ".kiv" / "mutations"));
  return std::optional<platform::UniqueFd>{std::move(area)};
}

core::Result<platform::UniqueFd> ensure_real_directory(int parent, const std::string& name,
                                                       const std::filesystem::path& display) {
  // Creating first and accepting EEXIST lets two writers starting together both go on, where a
  // check followed by a create would fail one of them. EEXIST also comes back for a file or a link
  // of that name, so the kind still has to be checked below.
  if (auto made = platform::make_directory_at(parent, name); !made && errno != EEXIST)
    return core::fail(platform::io_error(display.native(), errno));
  auto status = platform::entry_status(parent, name);
  if (!status) return core::fail(platform::io_error(display.native(), errno));
  // No status at all means the entry disappeared after the creation step; it is refused like an
  // entry of the wrong kind.
  if (!*status || !S_ISDIR((*status)->st_mode))
    return core::fail(core::Error::rule_violation(
        fmt::format("{}: mutation recovery directory must be a real directory", path_label(display))));
  auto directory = source::access::open_child_directory(parent, name);
  if (!directory) return core::fail(platform::io_error(display.native(), directory.error()));
  return std::move(*directory);
}

namespace {

// How long an empty hidden directory may stand before a later writer takes
// it for the leftover of a stopped one; its writer fills it at once.
constexpr uint64_t kStalePrepareMs = 60000;

// Removes the empty hidden directories older writers left; a directory that
// holds anything, or is too young, is left alone. A withdrawn request's
// directory goes whole, whatever its age: nothing reads it, and its writer,
// stopped between its rename and its removal, would never come back for it.
void remove_stale_empty_prepares(int area) {
  // The sweep is a courtesy to later writers: if the area cannot be listed or a removal fails, the
  // prepare that called it carries on.
  auto names = platform::entry_names_at(area);
  if (!names) return;
  const std::string_view prefix = ".prepare-";
  const uint64_t now = core::ulid::timestamp_ms(core::ulid::generate_now());
  for (const std::string& name : *names) {
    // The rest of the name must be a valid ULID, so `.withdrawn-notes` is not removed. It falls
    // through to the prefix test below and is skipped there.
    if (name.starts_with(kWithdrawnPrefix) &&
        core::ulid::is_valid(std::string_view(name).substr(kWithdrawnPrefix.size()))) {
      (void)remove_unpublished_directory(area, name);
      continue;
    }
    if (!name.starts_with(prefix)) continue;
    const std::string_view id = std::string_view(name).substr(prefix.size());
    // Age is read from the ULID in the name, not from file times. With an id stamped 1000000, the
    // directory stays while now is 1059999 and may go from 1060000 on; an id stamped in the future
    // stays too.
    if (!core::ulid::is_valid(id) || core::ulid::timestamp_ms(id) + kStalePrepareMs > now) continue;
    // Only an empty directory goes: rmdir refuses any other.
    (void)::unlinkat(area, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

PreparingDirectory::~PreparingDirectory() {
  // An empty hidden name means there is nothing to remove: publish clears it after its rename, and
  // the move constructor takes it from the source object. Without this test a moved-from object
  // could remove the directory its successor is still filling.
  if (area_.get() < 0 || hidden_name_.empty()) return;
  directory_ = platform::UniqueFd();
  (void)remove_unpublished_directory(area_.get(), hidden_name_);
}

core::Result<PreparingDirectory> prepare_mutation_directory(const std::filesystem::path& project_root) {
  KIV_TRY_ASSIGN(platform::UniqueFd area, open_runtime_dir(project_root));
  // Sweeping comes before the new directory is made, so the sweep cannot meet the caller's own.
  remove_stale_empty_prepares(area.get());
  const std::string hidden = ".prepare-" + core::ulid::generate_now();
  KIV_TRY(platform::make_directory_at(area.get(), hidden));
  auto directory = source::access::open_child_directory(area.get(), hidden);
  // If this open fails, no PreparingDirectory exists yet to clean up. The hidden directory is
  // still empty, so a later sweep can take it once it is old enough.
  if (!directory) return core::fail(platform::io_error(hidden, directory.error()));
  return PreparingDirectory(std::move(area), std::move(*directory), hidden);
}

core::Status remove_unpublished_directory(int area, const std::string& name) {
  auto refused = [&] {
    return core::fail(core::Error::rule_violation(
        fmt::format("{}: mutation recovery directory must be a real directory", name)));
  };
  // Any failure to open, a missing name included, is reported as the rule violation and not as an
  // Io error.
  auto directory = source::access::open_child_directory(area, name);
  if (!directory) return refused();
  KIV_TRY_ASSIGN(std::vector<std::string> entries, platform::entry_names_at(directory->get()));
  for (const std::string& entry : entries) {
    if (entry == "." || entry == "..") continue;
    KIV_TRY_ASSIGN(std::optional<struct stat> status, platform::entry_status(directory->get(), entry));
    if (status && !S_ISREG(status->st_mode)) return refused();
    KIV_TRY(platform::remove_file_at(directory->get(), entry));
  }
  // This removes only an empty directory. A file added after the listing makes it fail, and the
  // caller gets an Io error with the directory still in place.
  if (::unlinkat(area, name.c_str(), AT_REMOVEDIR) != 0) return core::fail(platform::io_error(name, errno));
  return platform::fsync_fd(area);
}

// Callable only on an rvalue, since it gives away the directory handle and ends the object's use.
// If a step up to the rename fails, the hidden name is still set and the destructor removes the
// directory with its files.
core::Result<platform::UniqueFd> PreparingDirectory::publish(const std::string& final_name) && {
  // The directory's entries are flushed before the rename. In the other order, a crash could leave
  // the final name standing over a directory whose files were not yet recorded.
  KIV_TRY(platform::fsync_fd(directory_.get()));
  KIV_TRY(platform::rename_no_replace_at(area_.get(), hidden_name_, area_.get(), final_name));
  hidden_name_.clear();  // published: no longer this writer's to remove
  // This flush makes the rename itself durable. If it fails the caller gets an error, yet the
  // directory already stands under its final name and the destructor leaves it there.
  KIV_TRY(platform::fsync_fd(area_.get()));
  return std::move(directory_);
}

std::string kept_text_name(std::string_view digest) {
  return std::string(digest) + ".text";
}

// The kept file is judged by its bytes, not by the digest in its name. After a successful link
// both names share one file, so writing into either in place would change the other; replace a
// file by rename instead.
core::Status link_or_write_new_file(int directory, const std::string& name, std::string_view bytes,
                                    int beside, const std::string& kept) {
  // The length of `bytes` serves as the bound, so a longer kept file is refused without being read
  // whole. A missing or unreadable one simply leads to the plain write.
  auto held = read_bounded_recovery_file(beside, kept, bytes.size());
  // A failed link, for instance across file systems, also falls back to writing. When `name` is
  // already taken the link fails with EEXIST, and write_new_file then reports the refusal.
  if (held && *held == bytes && ::linkat(beside, kept.c_str(), directory, name.c_str(), 0) == 0) return {};
  return write_new_file(directory, name, bytes);
}

core::Status write_new_file(int directory, const std::string& name, std::string_view bytes) {
  KIV_TRY_ASSIGN(platform::UniqueFd file, platform::create_file_at(directory, name));
  return platform::write_and_flush(std::move(file), bytes);
}

core::Status replace_receipt(int directory, std::string_view bytes) {
  // Leftovers must go before the new temporary file is staged, because the sweep would match that
  // file's name as well.
  remove_staged_receipts(directory);
  KIV_TRY_ASSIGN(platform::StagedFile staged,
                 platform::stage_file_at(directory, receipt_temporary_name(), bytes));
  // The rename swaps the receipt in one step, so a reader opening `receipt.json` finds either the
  // old text or the new one.
  return staged.publish(directory, "receipt.json", platform::Publish::Replace);
}

std::string receipt_temporary_name() {
  return "receipt-" + core::ulid::generate_now() + ".tmp";
}

// The match is on prefix and suffix alone, without a ULID check, so `receipt-x.tmp` goes as well.
// `receipt.json` matches neither part.
void remove_staged_receipts(int directory) noexcept {
  auto names = platform::entry_names_at(directory);
  if (!names) return;
  for (const std::string& name : *names)
    if (name.starts_with("receipt-") && name.ends_with(".tmp")) (void)::unlinkat(directory, name.c_str(), 0);
}

namespace {

core::Result<std::string> read_bounded(platform::UniqueFd file, const std::string& display, uint64_t bound,
                                       const RecoveryFileMessages& messages) {
  struct stat st {};
  // The status is taken from the open descriptor, so kind and size describe the very file read
  // below, even if its name is pointed elsewhere meanwhile.
  if (::fstat(file.get(), &st) != 0) return core::fail(platform::io_error(display, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > bound)
    return core::fail(core::Error::invalid_input(std::string(messages.oversized)));
  // The size seen above may be out of date by now, so the read carries the bound as well. Only its
  // InvalidInput is reworded as `grew`; other errors pass through unchanged.
  auto bytes = source::access::read_capped(std::move(file), bound);
  if (!bytes && bytes.error().kind == core::ErrorKind::InvalidInput)
    return core::fail(core::Error::invalid_input(std::string(messages.grew)));
  return bytes;
}

}  // namespace

core::Result<std::string> read_bounded_recovery_file(const std::filesystem::path& path, uint64_t bound,
                                                     const RecoveryFileMessages& messages) {
  KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(path));
  return read_bounded(std::move(file), path.native(), bound, messages);
}

core::Result<std::string> read_bounded_recovery_file(int directory, const std::string& name, uint64_t bound,
                                                     const RecoveryFileMessages& messages) {
  auto file = platform::open_child_file(directory, name);
  if (!file) return core::fail(platform::io_error(name, file.error()));
  return read_bounded(std::move(*file), name, bound, messages);
}

core::Result<std::optional<std::string>> read_mutation_receipt(const std::filesystem::path& project_root,
                                                               const std::string& name, uint64_t bound,
                                                               const ReceiptRead& read) {
  using Found = std::optional<std::string>;
  KIV_TRY_ASSIGN(std::optional<platform::UniqueFd> area, open_runtime_dir_if_present(project_root));
  // An empty optional is a successful answer meaning that no receipt exists; errors are kept for
  // entries that are present but cannot be used.
  if (!area) return Found{};
  KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area->get(), name));
  if (!entry) return Found{};
  if (!S_ISDIR(entry->st_mode))
    return core::fail(core::Error::rule_violation(std::string(read.not_directory)));
  auto directory = source::access::open_child_directory(area->get(), name);
  if (!directory) return core::fail(platform::io_error(name, directory.error()));
  // Only a reader that counts a missing receipt as absent asks for it first. For the others the
  // read below fails on the missing file, and that error reaches the caller.
  if (read.missing == MissingReceipt::Absent) {
    KIV_TRY_ASSIGN(std::optional<struct stat> file, platform::entry_status(directory->get(), "receipt.json"));
    if (!file) return Found{};
  }
  KIV_TRY_ASSIGN(std::string text,
                 read_bounded_recovery_file(directory->get(), "receipt.json", bound, read.file));
  return Found{std::move(text)};
}

core::Status check_recovery_bound(std::string_view bytes, uint64_t bound) {
  // A size equal to the bound passes: with a bound of 10, 10 bytes are accepted and 11 give
  // BudgetExceeded with 11 required and 10 allowed.
  if (bytes.size() > bound) return core::fail(core::Error::budget_exceeded(bytes.size(), bound));
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // A status that cannot be read, say for lack of permission on a parent directory, also yields
  // false. False therefore does not prove that the path is free.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

bool is_staged_temporary(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".tmp";
  // The length test comes first so that the subtraction for the ULID's length cannot wrap below
  // zero. With prefix `receipt-` (8) and suffix `.tmp` (4), a 26-character ULID makes a name of
  // 38, and the part checked is 26 characters from position 8.
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
         core::ulid::is_valid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace kiv::runtime::mutation
