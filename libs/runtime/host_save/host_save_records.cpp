#include "runtime/host_save/host_save_records.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/mutation/host_edit.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {
// Qualified names: these files are compiled together with other writers' records of the same names.
namespace host_save_records = runtime::host_save;
KIV_RECORD_LAYOUT(host_save_records::FieldsChange, .name = "Fields",
                  .fields = {field<&R::kind>(), field<&R::target>(), field<&R::source_fingerprint>(),
                             field<&R::fields>()});
KIV_RECORD_LAYOUT(host_save_records::ActivateDraftChange, .name = "ActivateDraft",
                  .fields = {field<&R::work>(), field<&R::source_fingerprint>()});
KIV_RECORD_LAYOUT(host_save_records::ConfirmOrdinaryChange, .name = "ConfirmOrdinary",
                  .fields = {field<&R::work>(), field<&R::source_fingerprint>(),
                             field<&R::policy_fingerprint>(), field<&R::kind>(), field<&R::basis>(),
                             field<&R::confirmed_at>(), field<&R::artifacts>()});
KIV_RECORD_LAYOUT(host_save_records::DocumentChange, .name = "Document", .fields = {field<&R::change>()});
KIV_TAGGED_LAYOUT(host_save_records::HostChange, .tag = "operation",
                  .variants = {"fields", "activate_draft", "confirm_ordinary", "document"});
KIV_RECORD_LAYOUT(host_save_records::HostSaveRequest,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::change>()});
KIV_RECORD_LAYOUT(host_save_records::Backend::Fields,
                  .fields = {field<&R::patch>(), field<&R::before_text>(), field<&R::after_text>()});
KIV_RECORD_LAYOUT(host_save_records::Backend::Document, .fields = {field<&R::input>(), field<&R::preview>()});
KIV_RECORD_LAYOUT(host_save_records::Backend::NoChange, .fields = {});
KIV_TAGGED_LAYOUT(host_save_records::Backend, .tag = "backend",
                  .variants = {"fields", "document", "no_change"});
KIV_RECORD_LAYOUT(host_save_records::Plan,
                  .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(), field<&R::root>(),
                             field<&R::request>(), field<&R::request_hash>(), field<&R::project_revision>(),
                             field<&R::backend>()});
KIV_RECORD_LAYOUT(host_save_records::Receipt,
                  .fields = {field<&R::plan>(), field<&R::preview_fingerprint>(), field<&R::phase>(),
                             field<&R::project_revision>(), field<&R::proposal_id, AsUlid>(),
                             field<&R::outcome>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::host_save {

core::Status validate_host_save_request(const HostSaveRequest& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::validate_host_actor(request.actor));
  const bool bounded =
      request.version == 1 &&
      core::text::is_bounded_without_control(request.request_key, core::mutation::kMaxRequestKeyBytes) &&
      core::text::is_bounded(request.reason, kMaxReasonBytes) &&
      core::codec::to_text(request).size() <= kMaxRequestBytes;
  if (!bounded) return core::fail(core::Error::invalid_input(std::string(kRequestRefusal)));
  return {};
}

core::Result<std::string> directory_identity(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::HostSave);
}

constexpr std::string_view kDirectoryPrefix = "host-save-";

core::Result<std::string> host_save_directory_name(std::string_view project_id,
                                                   std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, directory_identity(project_id, request_key));
  return std::string(kDirectoryPrefix) + identity;
}

bool is_host_save_directory_name(std::string_view name) {
  return name.starts_with(kDirectoryPrefix) &&
         core::hash::is_sha256_hex(name.substr(kDirectoryPrefix.size()));
}

core::Result<std::string> document_request_key(std::string_view project_id, std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, directory_identity(project_id, request_key));
  return "host/" + identity;
}

std::string fingerprint_value(std::string_view project_id, const HostSaveRequest& request) {
  std::string text = "[";
  text += core::json::compact(core::Json(core::ulid::canonical(project_id)));
  text += ',';
  text += core::codec::to_text(request);
  text += ']';
  return core::hash::sha256_hex(text);
}

std::string fingerprint_plan(const Plan& plan) {
  return core::hash::sha256_hex(core::codec::to_text(plan));
}

core::Result<Receipt> read_receipt(std::string_view text) {
  auto read = core::codec::read_text<Receipt>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  return read;
}

core::Status write_host_save_receipt(int directory, const Receipt& receipt) {
  const std::string text = core::codec::to_pretty_text(receipt);
  KIV_TRY(mutation::check_recovery_bound(text, kReceiptBound));
  return mutation::replace_receipt(directory, text);
}

core::Status check_new_receipt_bound(const Receipt& receipt) {
  // The receipt as it stands at its largest before an outcome arrives.
  Receipt largest = receipt;
  largest.phase = mutation::kPhaseCompleted;
  largest.proposal_id = std::string(26, 'Z');
  largest.project_revision = std::numeric_limits<uint64_t>::max();
  return mutation::check_recovery_bound(core::codec::to_pretty_text(largest),
                                        kReceiptBound - kOutcomeReserve);
}

namespace {

// The receipt in the directory `name`, as its file holds it.
core::Result<Receipt> read_directory_receipt(const std::filesystem::path& root, const std::string& name) {
  KIV_TRY_ASSIGN(std::string text, source::access::read_project_file(
                                       root / ".kiv" / "mutations" / name / "receipt.json", kReceiptBound));
  return read_receipt(text);
}

// The receipt read from the directory `name`, bound to its project and root,
// and to `request_key` where one is given; without one, to the key that names `name`.
core::Result<Receipt> bind_receipt(Receipt receipt, const std::filesystem::path& root,
                                   std::string_view project_id, const std::string& name,
                                   std::optional<std::string_view> request_key) {
  const Plan& plan = receipt.plan;
  const std::string_view key = request_key ? *request_key : std::string_view(plan.request.request_key);
  const bool known_phase = receipt.phase == mutation::kPhasePrepared ||
                           receipt.phase == mutation::kPhaseCompleted ||
                           receipt.phase == mutation::kPhaseNoChange;
  const auto named = host_save_directory_name(project_id, key);
  const bool bound =
      plan.version == 1 && core::ulid::canonical(plan.project_id) == core::ulid::canonical(project_id) &&
      std::filesystem::path(plan.root) == root && plan.request.request_key == key && named &&
      *named == name && fingerprint_value(plan.project_id, plan.request) == plan.request_hash &&
      fingerprint_plan(plan) == receipt.preview_fingerprint && known_phase;
  if (!bound) return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
  KIV_TRY(validate_host_save_request(plan.request));
  return receipt;
}

}  // namespace

core::Result<std::optional<Receipt>> load_host_save_receipt(const std::filesystem::path& root,
                                                            std::string_view project_id,
                                                            std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string name, host_save_directory_name(project_id, request_key));
  // A reader: a project that never wrote has no mutation area, and none is made here.
  KIV_TRY_ASSIGN(std::optional<platform::UniqueFd> area, mutation::open_runtime_dir_if_present(root));
  if (!area) return std::optional<Receipt>{};
  KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area->get(), name));
  if (!entry) return std::optional<Receipt>{};
  if (!S_ISDIR(entry->st_mode))
    return core::fail(core::Error::rule_violation("host save receipt directory is invalid"));
  KIV_TRY_ASSIGN(Receipt read, read_directory_receipt(root, name));
  KIV_TRY_ASSIGN(Receipt receipt, bind_receipt(std::move(read), root, project_id, name, request_key));
  return std::optional<Receipt>{std::move(receipt)};
}

core::Result<std::vector<HostSaveEntry>> list_host_saves(const std::filesystem::path& root,
                                                         std::string_view project_id) {
  std::vector<HostSaveEntry> saves;
  KIV_TRY_ASSIGN(std::optional<platform::UniqueFd> area, mutation::open_runtime_dir_if_present(root));
  if (!area) return saves;
  const std::filesystem::path mutations = root / ".kiv" / "mutations";
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(mutations, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return core::fail(core::Error::io(fmt::format("{}: {}", mutations.string(), ec.message())));
  std::ranges::sort(names);
  for (std::string& name : names) {
    if (!is_host_save_directory_name(name)) continue;
    KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area->get(), name));
    if (!entry || !S_ISDIR(entry->st_mode)) continue;
    core::Result<Receipt> read = read_directory_receipt(root, name);
    std::optional<std::string> phase;
    if (read) phase = read->phase;
    core::Result<Receipt> bound =
        read ? bind_receipt(std::move(*read), root, project_id, name, std::nullopt) : std::move(read);
    saves.push_back({.directory = std::move(name), .receipt = std::move(bound), .phase = std::move(phase)});
  }
  return saves;
}

}  // namespace kiv::runtime::host_save
