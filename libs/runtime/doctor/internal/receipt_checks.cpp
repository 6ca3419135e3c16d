#include "runtime/doctor/internal/receipt_checks.hpp"

#include <fmt/format.h>

#include <vector>

#include "runtime/batch/batch_writer.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/work_create/work_creation.hpp"

namespace kiv::runtime::doctor::internal {
namespace {

// One writer as the doctor names it: its finding codes, the object kind, what
// a receipt is called in its messages, and its status and recover commands.
struct WriterFindings {
  const char* pending_code;
  const char* invalid_code;
  const char* object_kind;
  const char* what;
  const char* noun;  // what the messages call one write
  const char* status;
  const char* recover;
  core::Result<std::vector<mutation::ListedReceipt>> (*list)(const std::filesystem::path&, std::string_view);
};

// The row of each writer the doctor lists: a switch over every kind, so a writer added to the list
// without its row does not compile.
constexpr WriterFindings findings_of(mutation::WriterKind kind) {
  switch (kind) {
    case mutation::WriterKind::WorkCreation:
      return {"pending_work_creation",
              "invalid_work_creation",
              "work_creation",
              "Work creation",
              "creation",
              "work create-status",
              "work create-recover",
              work_create::list_creation_receipts};
    case mutation::WriterKind::DocumentChange:
      return {"pending_document_change",
              "invalid_document_change",
              "document_change",
              "Document change",
              "change",
              "document status",
              "document recover",
              document::list_document_receipts};
    case mutation::WriterKind::Batch:
      return {"pending_batch", "invalid_batch", "batch",         "Batch",
              "batch",         "batch status",  "batch recover", batch::list_batch_receipts};
    case mutation::WriterKind::HostSave:
      return {
          "pending_host_save", "invalid_host_save",        "host_save", "Host save", "save", "host status",
          "host recover",      &host_save::list_host_saves};
    case mutation::WriterKind::OrganizationChange:
      return {"pending_organization_change",
              "invalid_organization_change",
              "organization_change",
              "Organization change",
              "change",
              "organization status",
              "organization recover",
              &organization_change::list_organization_receipts};
    case mutation::WriterKind::Unlisted:
      break;
  }
  return {};
}

}  // namespace

void check_pending_receipts(const std::filesystem::path& root, const std::string& project_id,
                            DoctorReport& report) {
  for (const mutation::WriterKind kind : mutation::kListedWriters) {
    const WriterFindings writer = findings_of(kind);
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
