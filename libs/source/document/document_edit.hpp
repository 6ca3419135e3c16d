// Changes to registered Markdown documents, prepared without writing: an edit of an existing
// goal, plan, rules or decision document (its whole new text, or one exact fragment replaced),
// and a new decision draft in a registered decisions folder. Each preparation reads the document
// before and after the change with its adapter and refuses a change of what only domain actions
// may change (object keys, statuses, rule constraints). The mutation protocol previews and writes
// the result.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::document {

// (entity kind, external key) to the object id the store holds for the source's records.
using KnownIds = std::map<projection::ObjectKey, std::string>;

// The whole new text of a document.
struct ReplaceText {
  std::string text;
};
// The one occurrence of `before` replaced by `after`.
struct ReplaceFragment {
  std::string before;
  std::string after;
};
using DocumentEdit = std::variant<ReplaceText, ReplaceFragment>;

// A prepared change of one document file. An edit or an adoption carries the registered source
// row and the snapshot read; a new draft carries the row its source will have, and no before.
struct PreparedDocument {
  std::string path;
  manifest::SourceSpec spec;
  store::records::Source source;
  std::optional<locator::SourceSnapshot> before;
  locator::SourceSnapshot after;
};

// The one manifest mapping that covers an absolute path: a decisions folder holding it (at any
// visible depth, or directly when the folder is not recursive), or a heading or rules document
// that is that file. SourceConflict "document target requires exactly one registered mapping;
// found N"; MutationUnsupported when the one mapping is a ledger or another adapter.
core::Result<manifest::SourceSpec> resolve_document_target(const std::filesystem::path& root,
                                                           const std::filesystem::path& target);

// The document's metadata block, first-section header fields and heading status agree, and a
// heading or rules document's metadata status is the one its mapping declares.
core::Status check_document_metadata(const locator::SourceSnapshot& snapshot,
                                     const manifest::SourceSpec& spec);

// The snapshot of a text about to be written to `path` (below the canonical `root`), where it
// replaces the version `before` (null for a new file): bounded by the Markdown read cap, UTF-8,
// named by the file's locator text, and free of secrets but for the flagged text that the content
// review of `before` covers where it left it as it was (reviews::carried_review), whose carried
// review the snapshot then holds; other flagged text is refused naming its line and the road.
core::Result<locator::SourceSnapshot> document_snapshot(const std::filesystem::path& root,
                                                        const std::filesystem::path& path, std::string text,
                                                        const locator::SourceSnapshot* before);

// What an edit must keep, per (kind, external key): a goal's status, a plan's status and kind, a
// rule's severity and scope, a decision's status and written status.
using RetainedProperties = std::map<projection::ObjectKey, std::vector<core::Json>>;
RetainedProperties retained_properties(const core::Catalog& catalog);

// An edit of a registered document file whose bytes are still `expected_fingerprint`.
core::Result<PreparedDocument> prepare_document_edit(const std::filesystem::path& root,
                                                     const store::records::Source& source,
                                                     std::string_view expected_fingerprint,
                                                     const DocumentEdit& edit, const KnownIds& known_ids);

// A new proposed decision at `relative_path` (below the project root, inside a registered
// decisions folder whose parent folder exists). The destination is only checked absent here: its
// writer must create it exclusively, never replacing a file that appeared meanwhile.
core::Result<PreparedDocument> prepare_document_draft(const std::filesystem::path& root,
                                                      std::string_view project_id,
                                                      const std::filesystem::path& relative_path,
                                                      std::string_view title, std::string_view body,
                                                      std::string_view external_key);

}  // namespace kiv::source::document
