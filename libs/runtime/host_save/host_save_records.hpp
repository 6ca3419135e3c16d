// The records of a host save: one change that an agent host or a person's
// editor saves into the registered sources (a field edit, a draft activation,
// an ordinary completion confirmation or a document action), the prepared
// backend of that change, the reviewed plan and the receipt kept in
// `.kiv/mutations/host-save-<64 hex>/receipt.json`, with the identities derived
// from them.
//
// Every record is written in declared order with the tag first (compact for
// digests, pretty for the receipt); its JSON value prints with sorted keys.
// The digests are bare 64 hex, without the "sha256:" prefix of fingerprints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/host_actor.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/ordinary_records.hpp"
#include "runtime/document/document_records.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_paths.hpp"

namespace kiv::runtime::host_save {

// The receipt's read cap; a receipt starts at most 1 MiB below it, so a later
// `outcome` always fits.
inline constexpr uint64_t kReceiptBound = 10485760;
inline constexpr uint64_t kOutcomeReserve = 1048576;
inline constexpr size_t kMaxRequestBytes = 2097152;
inline constexpr size_t kMaxReasonBytes = 4096;

inline constexpr std::string_view kRequestRefusal =
    "host save needs version 1, bounded request identity, reason and one source change";
inline constexpr std::string_view kKeyRefusal =
    mutation::request_key_refusal(mutation::RequestWriter::HostSave);
inline constexpr std::string_view kBindingRefusal =
    "host save receipt has a different project, request or plan";

// The variants of a host change stand outside it so that their member
// defaults are complete where the variant needs them; messages name them
// HostChange::Fields and so on.
struct FieldsChange {
  core::EntityKind kind = core::EntityKind::Goal;
  std::string target;  // id or external key
  std::string source_fingerprint;
  core::Json fields;  // field name -> new value
  bool operator==(const FieldsChange& o) const {
    return kind == o.kind && target == o.target && source_fingerprint == o.source_fingerprint &&
           core::json::json_equal(fields, o.fields);
  }
};
struct ActivateDraftChange {
  std::string work;
  std::string source_fingerprint;
  bool operator==(const ActivateDraftChange&) const = default;
};
struct ConfirmOrdinaryChange {
  std::string work;
  std::string source_fingerprint;
  std::string policy_fingerprint;
  core::OrdinaryCompletionKind kind = core::OrdinaryCompletionKind::UserConfirmation;
  std::string basis;
  int64_t confirmed_at = 0;  // ms since the epoch
  std::vector<core::OrdinaryArtifact> artifacts;
  bool operator==(const ConfirmOrdinaryChange&) const = default;
};
struct DocumentChange {
  document::DocumentAction change;
  bool operator==(const DocumentChange&) const = default;
};

struct HostChange {
  using Fields = FieldsChange;
  using ActivateDraft = ActivateDraftChange;
  using ConfirmOrdinary = ConfirmOrdinaryChange;
  using Document = DocumentChange;
  std::variant<Fields, ActivateDraft, ConfirmOrdinary, Document> value;
  bool operator==(const HostChange&) const = default;
};

struct HostSaveRequest {
  uint32_t version = 1;
  std::string request_key;
  core::HostActor actor;
  std::string reason;
  HostChange change;
  bool operator==(const HostSaveRequest&) const = default;
};

struct Backend {
  struct Fields {
    core::mutation::MutationPatch patch;
    std::string before_text;
    std::string after_text;
    bool operator==(const Fields&) const = default;
  };
  struct Document {
    document::DocumentRequest input;
    core::Json preview;
    bool operator==(const Document& o) const {
      return input == o.input && core::json::json_equal(preview, o.preview);
    }
  };
  struct NoChange {
    bool operator==(const NoChange&) const = default;
  };
  std::variant<Fields, Document, NoChange> value;
  bool operator==(const Backend&) const = default;
};

struct Plan {
  uint32_t version = 1;
  std::string project_id;  // ULID
  std::string root;        // canonical
  HostSaveRequest request;
  std::string request_hash;
  uint64_t project_revision = 0;
  Backend backend;
  bool operator==(const Plan&) const = default;
};

// The texts of a field save's plan, as its receipt's file names them: each is
// kept beside the receipt in a file of its own, "<digest>.text", written once
// with the prepared receipt, so that a save of the receipt, at every phase,
// writes the small rest alone. The digests are bare 64 hex SHA-256.
struct KeptTexts {
  std::string before;
  std::string after;
  bool operator==(const KeptTexts&) const = default;
};

struct Receipt {
  Plan plan;
  std::string preview_fingerprint;
  std::string phase;
  uint64_t project_revision = 0;
  std::optional<std::string> proposal_id;  // ULID
  std::optional<core::Json> outcome;
  // A field save's texts kept apart (the plan's own texts are then empty in the file); none in
  // the receipts of earlier releases, which hold their texts in their plan.
  std::optional<KeptTexts> texts;
  bool operator==(const Receipt& o) const {
    const bool same_outcome = outcome.has_value() == o.outcome.has_value() &&
                              (!outcome || core::json::json_equal(*outcome, *o.outcome));
    return plan == o.plan && preview_fingerprint == o.preview_fingerprint && phase == o.phase &&
           project_revision == o.project_revision && proposal_id == o.proposal_id && same_outcome &&
           texts == o.texts;
  }
};

// The request's checks in order: the secret screen of its value, the actor
// rule, then the bounds (InvalidInput kRequestRefusal).
core::Status validate_host_save_request(const HostSaveRequest& request);

// The bare hex of SHA-256 over the compact `[project id, request key]`:
// names the directory, its lock and the document request key. InvalidInput
// kKeyRefusal; RuleViolation for a secret-looking key.
core::Result<std::string> directory_identity(std::string_view project_id, std::string_view request_key);
// "host-save-" + the directory identity.
core::Result<std::string> host_save_directory_name(std::string_view project_id, std::string_view request_key);
// "host/" + the directory identity.
core::Result<std::string> document_request_key(std::string_view project_id, std::string_view request_key);

// The request hash: the digest of `[project id, <compact request>]`.
std::string fingerprint_value(std::string_view project_id, const HostSaveRequest& request);
// The preview fingerprint: the digest of the plan's compact text.
std::string fingerprint_plan(const Plan& plan);

// The plan as a receipt and a preview record it, its files named from the
// project root (mutation::ProjectPaths), and the same resolved at the root.
Plan portable_plan(Plan plan, const mutation::ProjectPaths& paths);
Plan resolved_plan(Plan plan, const mutation::ProjectPaths& paths);

// The bytes of a `receipt.json` read as a receipt; only its form is checked.
core::Result<Receipt> read_receipt(std::string_view text);

// The digests of a field save's texts; none for another backend.
std::optional<KeptTexts> kept_texts_of(const Plan& plan);
// The receipt as its file holds it: where it names its texts kept apart
// (`texts`), a field save's texts left out of its plan; a receipt that names
// none holds them itself.
Receipt receipt_file_form(Receipt receipt);
// A receipt's file read back whole: the texts it keeps apart read from the
// mutation directory `directory`, each held to its digest (SourceConflict
// kBindingRefusal otherwise: the directory is not the receipt's).
core::Status attach_kept_texts(Receipt& receipt, int directory);

// Whether `name` has the form of a save's directory: "host-save-" and 64 hex digits.
bool is_host_save_directory_name(std::string_view name);

}  // namespace kiv::runtime::host_save

namespace kiv::core::codec {
KIV_RECORD(runtime::host_save::FieldsChange);
KIV_RECORD(runtime::host_save::ActivateDraftChange);
KIV_RECORD(runtime::host_save::ConfirmOrdinaryChange);
KIV_RECORD(runtime::host_save::DocumentChange);
KIV_TAGGED(runtime::host_save::HostChange);
KIV_RECORD(runtime::host_save::HostSaveRequest);
KIV_RECORD(runtime::host_save::Backend::Fields);
KIV_RECORD(runtime::host_save::Backend::Document);
KIV_RECORD(runtime::host_save::Backend::NoChange);
KIV_TAGGED(runtime::host_save::Backend);
KIV_RECORD(runtime::host_save::Plan);
KIV_RECORD(runtime::host_save::KeptTexts);
KIV_RECORD(runtime::host_save::Receipt);
}  // namespace kiv::core::codec
