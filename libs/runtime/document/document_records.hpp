// The records of a document request: the request with its tagged action
// (`operation`: an edit of a registered document, or a new decision draft)
// and edit (`kind`: the whole text, or one fragment), the reviewed plan and
// the receipt kept in `receipt.json`. The preview fingerprint is the digest
// of the plan's compact text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/codec/record_declaration.hpp"
#include "source/manifest/manifest.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::document {

struct DocumentEdit {
  struct Replace {
    std::string text;
    bool operator==(const Replace&) const = default;
  };
  struct Fragment {
    std::string before;
    std::string after;
    bool operator==(const Fragment&) const = default;
  };
  std::variant<Replace, Fragment> value;
  bool operator==(const DocumentEdit&) const = default;
};

struct DocumentAction {
  struct Edit {
    std::string source_id;  // ULID
    std::string source_fingerprint;
    DocumentEdit edit;
    bool operator==(const Edit&) const = default;
  };
  struct CreateDraft {
    std::string path;  // relative to the project root
    std::string title;
    std::string body;
    // Draft paths compare as paths, component by component.
    bool operator==(const CreateDraft& other) const {
      return std::filesystem::path(path) == std::filesystem::path(other.path) && title == other.title &&
             body == other.body;
    }
  };
  std::variant<Edit, CreateDraft> value;
  bool operator==(const DocumentAction&) const = default;
};

struct DocumentRequest {
  uint32_t version = 1;
  std::string request_key;
  DocumentAction change;
  bool operator==(const DocumentRequest&) const = default;
};

struct Plan {
  uint32_t version = 1;
  std::string project_id;  // ULID
  std::string root;        // canonical
  uint64_t project_revision = 0;
  DocumentRequest request;
  std::string manifest_fingerprint;
  std::string path;                              // absolute
  std::optional<store::records::Source> source;  // none: a draft
  source::manifest::SourceSpec spec;
  std::optional<std::string> before_fingerprint;  // none: a draft
  std::string after_fingerprint;
  bool operator==(const Plan&) const = default;
};

struct Receipt {
  Plan plan;
  std::string fingerprint;
  std::string phase;
  uint64_t project_revision = 0;
  std::optional<std::string> source_id;  // ULID
  bool operator==(const Receipt&) const = default;
};

// "sha256:" + the digest of the plan's compact text.
std::string plan_fingerprint(const Plan& plan);

}  // namespace kiv::runtime::document

namespace kiv::core::codec {
KIV_RECORD(runtime::document::DocumentEdit::Replace);
KIV_RECORD(runtime::document::DocumentEdit::Fragment);
KIV_TAGGED(runtime::document::DocumentEdit);
KIV_RECORD(runtime::document::DocumentAction::Edit);
KIV_RECORD(runtime::document::DocumentAction::CreateDraft);
KIV_TAGGED(runtime::document::DocumentAction);
KIV_RECORD(runtime::document::DocumentRequest);
KIV_RECORD(runtime::document::Plan);
KIV_RECORD(runtime::document::Receipt);
}  // namespace kiv::core::codec
