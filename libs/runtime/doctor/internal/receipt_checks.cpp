#include "runtime/doctor/internal/receipt_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <vector>

#include "runtime/batch/batch_writer.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/work_create/work_creation.hpp"

namespace kiv::runtime::doctor::internal {
namespace {

// One writer as the doctor names it: which writer, its finding codes, the object kind, what a receipt is
// called in its messages, and its status and recover commands.
struct WriterFindings {
  mutation::WriterKind kind{};
  const char* pending_code = nullptr;
  const char* invalid_code = nullptr;
  const char* object_kind = nullptr;
  const char* what = nullptr;
  const char* noun = nullptr;  // what the messages call one write
  const char* status = nullptr;
  const char* recover = nullptr;
  mutation::BoundFunction<core::Result<std::vector<mutation::ListedReceipt>> (*)(const std::filesystem::path&,
                                                                                 std::string_view)>
      list{};
};

// The row of each writer the doctor lists, in the order of the list (KIV_LISTED_WRITERS).
constexpr std::array<WriterFindings, std::size(mutation::kListedWriters)> kWriterFindings{{
    {.kind = mutation::WriterKind::WorkCreation,
     .pending_code = "pending_work_creation",
     .invalid_code = "invalid_work_creation",
     .object_kind = "work_creation",
     .what = "Work creation",
     .noun = "creation",
     .status = "work create-status",
     .recover = "work create-recover",
     .list = work_create::list_creation_receipts},
    {.kind = mutation::WriterKind::DocumentChange,
     .pending_code = "pending_document_change",
     .invalid_code = "invalid_document_change",
     .object_kind = "document_change",
     .what = "Document change",
     .noun = "change",
     .status = "document status",
     .recover = "document recover",
     .list = document::list_document_receipts},
    {.kind = mutation::WriterKind::Batch,
     .pending_code = "pending_batch",
     .invalid_code = "invalid_batch",
     .object_kind = "batch",
     .what = "Batch",
     .noun = "batch",
     .status = "batch status",
     .recover = "batch recover",
     .list = batch::list_batch_receipts},
    {.kind = mutation::WriterKind::HostSave,
     .pending_code = "pending_host_save",
     .invalid_code = "invalid_host_save",
     .object_kind = "host_save",
     .what = "Host save",
     .noun = "save",
     .status = "host status",
     .recover = "host recover",
     .list = &host_save::list_host_saves},
    {.kind = mutation::WriterKind::OrganizationChange,
     .pending_code = "pending_organization_change",
     .invalid_code = "invalid_organization_change",
     .object_kind = "organization_change",
     .what = "Organization change",
     .noun = "change",
     .status = "organization status",
     .recover = "organization recover",
     .list = &organization_change::list_organization_receipts},
}};

constexpr const WriterFindings& findings_of(mutation::WriterKind kind) {
  return kWriterFindings[static_cast<size_t>(kind)];
}

// Every writer of the list has its row, filled, so that no writer's receipts go unnamed: a writer added to
// the list without one does not compile, in any build, and the message names it.
#define KIV_DOCTOR_WRITER_ROW(Kind)                                                            \
  static_assert(findings_of(mutation::WriterKind::Kind).kind == mutation::WriterKind::Kind &&  \
                    findings_of(mutation::WriterKind::Kind).pending_code != nullptr &&         \
                    findings_of(mutation::WriterKind::Kind).list.bound,                        \
                "the doctor's writer table (kWriterFindings) has no row for the writer " #Kind \
                ", "                                                                           \
                "at its place in KIV_LISTED_WRITERS");
KIV_LISTED_WRITERS(KIV_DOCTOR_WRITER_ROW)
#undef KIV_DOCTOR_WRITER_ROW

}  // namespace

void check_pending_receipts(const std::filesystem::path& root, const std::string& project_id,
                            DoctorReport& report) {
  for (const mutation::WriterKind kind : mutation::kListedWriters) {
    const WriterFindings& writer = findings_of(kind);
    auto listed = writer.list(root, project_id);
    if (!listed) {
      add_finding(report, "receipts_unavailable", kError, "mutation_area", ".kiv/mutations",
                  error_message(listed.error()));
      return;
    }
    for (const mutation::ListedReceipt& entry : *listed) {
      if (entry.error) {
        // A finished write whose receipt no longer binds holds nothing up.
        if (entry.over) continue;
        add_finding(report, writer.invalid_code, kError, writer.object_kind, entry.directory,
                    fmt::format("{} receipt cannot be read, so the {} can be neither inspected nor "
                                "recovered: {}",
                                writer.what, writer.noun, error_message(*entry.error)));
        continue;
      }
      // A stopped write is over: what it left stays for review and the audit reports it.
      if (entry.over) continue;
      // A write running now is no pending one: its own run finishes it.
      if (entry.running) {
        add_finding(report, "write_in_progress", kInfo, writer.object_kind, *entry.request_key,
                    fmt::format("{0} --key {1} is being written now by another process; run the doctor again "
                                "once it has ended",
                                writer.what, *entry.request_key));
        continue;
      }
      add_finding(
          report, writer.pending_code, kWarning, writer.object_kind, *entry.request_key,
          fmt::format("{0} is prepared but unfinished; inspect {1} --key {2} and use {3} --key {2} with "
                      "the current revision to finish it, or to settle what it left",
                      writer.what, writer.status, *entry.request_key, writer.recover));
    }
  }
}

}  // namespace kiv::runtime::doctor::internal
