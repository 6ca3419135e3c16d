/*
 * Prepares a status change for a decision document as a before and after pair, writing nothing to
 * disk. prepare_adoption loads the document afresh, matches it against the version the adoption
 * names and the registered row, and checks that the current status allows the change.
 * rewrite_decision_metadata then edits the front matter, and the result is parsed again by the
 * same reader and compared on id, status and content fingerprint. A failed check returns an error
 * before a prepared document exists.
 */
#include "source/adoption/decision_adoption.hpp"

#include <optional>
#include <variant>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_documents.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/editing/registered_source.hpp"
#include "source/editing/write_target.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml/record_edits.hpp"

namespace kiv::source::adoption {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;

constexpr std::string_view kDirectoryAdapter = "markdown-directory-v1";

Error identity_changed() {
  return Error::rule_violation(
      "decision metadata is ambiguous or adoption would change its identity/content");
}

// The type counts as well as the presence: an id of 7 reads as a number and is refused just like a
// missing id.
bool canonical_string(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string();
}

core::Result<core::Catalog> read_decisions(const manifest::SourceSpec& spec,
                                           const locator::SourceSnapshot& snapshot,
                                           const projection::ProjectionContext& context) {
  KIV_TRY_ASSIGN(const adapters::SourceAdapter* adapter, adapters::adapter_for_id(kDirectoryAdapter));
  return adapter->parse(snapshot, context, spec);
}

}  // namespace

core::Result<std::string> rewrite_decision_metadata(std::string_view text, const Json& changes) {
  KIV_TRY_ASSIGN(decisions::FrontMatterBounds bounds, decisions::decision_front_matter(text));
  std::string_view content = text.substr(bounds.content_start, bounds.content_end - bounds.content_start);
  auto before = core::yaml::yaml_to_json(content);
  if (!before) return core::fail(Error::invalid_input("invalid decision metadata"));
  if (!before->is_object() || !canonical_string(*before, "id") || !canonical_string(*before, "status"))
    return core::fail(
        Error::mutation_unsupported("adoption requires canonical id and status in front matter"));
  // The expected result is built on the parsed value, apart from the text edit, so comparing the
  // two catches an edit that altered, lost or failed to set a key. A key that is not there yet,
  // such as adoption on a first approval, is added to both.
  Json expected = *before;
  yaml::FieldEdits edits;
  for (const auto& [key, value] : changes.items()) {
    expected[key] = value;
    edits[key] = value;
  }
  KIV_TRY_ASSIGN(std::string edited, yaml::apply_yaml_edits(content, "", edits));
  auto reread = core::yaml::yaml_to_json(edited);
  if (!reread) return core::fail(Error::invalid_input("invalid edited decision metadata"));
  if (!core::json::json_equal(*reread, expected))
    return core::fail(Error::mutation_unsupported("adoption would change other metadata"));
  std::string out;
  out.reserve(text.size() - content.size() + edited.size());
  out.append(text.substr(0, bounds.content_start)).append(edited).append(text.substr(bounds.content_end));
  return out;
}

core::Result<document::PreparedDocument> prepare_adoption(const fs::path& root,
                                                          const store::records::Source& source,
                                                          const core::DecisionAdoption& adoption,
                                                          AdoptionMode mode,
                                                          const document::KnownIds& known_ids) {
  const bool adopt = mode == AdoptionMode::Adopt;
  // Adopting works on the candidate, superseding on the older version, so this test has to precede
  // the dereference below.
  if (!adopt && !adoption.supersedes)
    return core::fail(Error::invalid_input("supersession requires the version the adoption supersedes"));
  const core::DocumentVersion& version = adopt ? adoption.candidate : *adoption.supersedes;
  if (source.id != version.source_id || source.domain != "decisions" || source.adapter != kDirectoryAdapter)
    return core::fail(
        Error::mutation_unsupported("explicit adoption requires a registered decision document"));
  KIV_TRY_ASSIGN(proposals::ProposalSource current, proposals::load_proposal_source(root, source));
  // The pointer refers into current.location, which is left in place when spec and snapshot are
  // moved out at the end, so the path can still be read there.
  const auto* file = std::get_if<locator::FileLocator>(&current.location);
  if (!file) return core::fail(Error::mutation_unsupported("Git decision versions are read-only"));
  KIV_TRY(document::resolve_document_target(root, file->path));
  const locator::SourceSnapshot& before = current.snapshot;
  // Three fingerprints must agree: that of the bytes just loaded, that of the version the adoption
  // names, and that of the registered row. An edit on disk, or a row indexed from other bytes,
  // stops the change here.
  if (before.fingerprint != version.source_fingerprint || before.fingerprint != source.fingerprint)
    return core::fail(Error::source_conflict("decision content version changed since review"));

  // known_ids lets both reads give the decision its projected id; without an entry each read makes
  // a new one and the identity check below fails.
  projection::ProjectionContext context{.source = editing::registered_source(source).row,
                                        .object_ids = known_ids};
  KIV_TRY_ASSIGN(core::Catalog read, read_decisions(current.spec, before, context));
  if (read.decisions.empty() || read.decisions.front().meta.external_key != version.external_key)
    return core::fail(Error::source_conflict("decision key does not match the bound source"));
  const core::Decision& decision = read.decisions.front();

  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(before));
  // Taken before the edit and used twice: an adoption records it, and both modes compare it with
  // the fingerprint of the new text.
  KIV_TRY_ASSIGN(std::string content_fingerprint, decisions::adoption_content_fingerprint(text));
  Json changes = Json::object();
  if (adopt) {
    // An adopted document whose content was edited later reads as Unknown but still carries its
    // adoption, and may be adopted again; Unknown without an adoption may not.
    bool invalidated = decision.status == core::DecisionStatus::Unknown && decision.adoption;
    if (decision.status != core::DecisionStatus::Proposed && !invalidated)
      return core::fail(Error::invalid_transition(
          "adoption requires a proposed decision or an invalidated previous approval"));
    // Working on a copy lets the computed fingerprint replace whatever the caller put in that
    // field.
    core::DecisionAdoption written = adoption;
    written.content_fingerprint = content_fingerprint;
    changes["status"] = "accepted";
    changes["adoption"] = core::codec::to_json(written);
  } else {
    if (decision.status != core::DecisionStatus::Accepted)
      return core::fail(Error::invalid_transition("only an accepted decision can be explicitly superseded"));
    changes["status"] = "superseded";
    changes["superseded_by"] = core::codec::to_json(adoption.candidate);
  }
  KIV_TRY_ASSIGN(std::string new_text, rewrite_decision_metadata(text, changes));
  KIV_TRY(editing::reject_secret_edit_text(new_text, editing::kMarkdownEditCap));
  locator::SourceSnapshot after = editing::after_snapshot(before, std::move(new_text));

  KIV_TRY_ASSIGN(core::Catalog reread, read_decisions(current.spec, after, context));
  const auto expected = adopt ? core::DecisionStatus::Accepted : core::DecisionStatus::Superseded;
  // The first read looked only at the front decision; requiring exactly one here refuses a
  // document that holds several.
  if (reread.decisions.size() != 1 || reread.decisions.front().meta.id != decision.meta.id ||
      reread.decisions.front().status != expected)
    return core::fail(identity_changed());
  KIV_TRY_ASSIGN(std::string after_content, decisions::adoption_content_fingerprint(after.bytes));
  if (after_content != content_fingerprint) return core::fail(identity_changed());
  return document::PreparedDocument{.path = file->path.string(),
                                    .spec = std::move(current.spec),
                                    .source = source,
                                    .before = std::move(current.snapshot),
                                    .after = std::move(after)};
}

}  // namespace kiv::source::adoption
