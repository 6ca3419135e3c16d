/*
 * Turns a requested change of a registered Markdown document into checked snapshots and returns
 * them without writing the file. An edit and a draft follow the same path: canonicalize the root,
 * find the one mapping that covers the target, build the new text, screen it in document_snapshot,
 * check its metadata and parse it. An edit then compares the retained properties of both parsed
 * versions, while a draft must parse to one proposed decision with the requested key. A failing
 * step returns its error at once, so a PreparedDocument exists only after the whole chain has
 * passed.
 */
#include "source/document/document_edit.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "source/access/exact_read.hpp"
#include "source/access/utf8.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_documents.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/editing/registered_source.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/source_locator.hpp"
#include "source/markdown/sections.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::source::document {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;

// The adapter whose mapping names a folder instead of one file. That difference decides how
// coverage is tested, whether a registered status is compared, and whether a draft may be created.
constexpr std::string_view kDirectoryAdapter = "markdown-directory-v1";

// Matches the three ids exactly. A mapping with another id still counts as covering a file, but
// resolve_document_target then refuses it as unsupported.
bool is_document_adapter(std::string_view adapter) {
  return adapter == kDirectoryAdapter || adapter == "markdown-heading-v1" || adapter == "markdown-rules-v1";
}

// A component that names a visible entry: not empty, ".", "..", a root, nor hidden.
bool visible_component(const fs::path& component) {
  std::string name = component.string();
  // The leading dot test refuses ".", ".." and hidden names together, so a path cannot climb out
  // of a folder through a component that passes here.
  return !name.empty() && name.front() != '.' && name != "/";
}

// Whether a decisions folder holds `target`: strictly inside it, through visible components only,
// and directly when the folder is registered as not recursive.
bool folder_covers(const fs::path& folder, const fs::path& target, const Json& options) {
  // Components are compared, not characters, so a folder "adr" does not cover "adr-old/1.md". The
  // end of the target is tested before it is dereferenced, because the target may be shorter than
  // the folder.
  auto f = folder.begin();
  auto t = target.begin();
  for (; f != folder.end(); ++f, ++t)
    if (t == target.end() || *t != *f) return false;
  // Counts the components below the folder: for "adr", the target "adr/0001.md" has depth 1 and
  // "adr/sub/0002.md" has depth 2.
  size_t depth = 0;
  for (; t != target.end(); ++t, ++depth)
    if (!visible_component(*t)) return false;
  // The folder itself is not a document in it.
  if (depth == 0) return false;
  auto recursive = options.find("recursive");
  // Only an explicit boolean false makes the folder flat; a missing option or a value of another
  // type leaves it recursive.
  bool flat = recursive != options.end() && recursive->is_boolean() && !recursive->get<bool>();
  return !flat || depth == 1;
}

// An adapter id that cannot be looked up ends in the lookup's error. An edit calls this for both
// versions with the same spec and context, so a difference between the catalogs comes from the
// text.
core::Result<core::Catalog> parse_with_adapter(const manifest::SourceSpec& spec,
                                               const locator::SourceSnapshot& snapshot,
                                               const projection::ProjectionContext& context) {
  KIV_TRY_ASSIGN(const adapters::SourceAdapter* adapter, adapters::adapter_for_id(spec.adapter));
  return adapter->parse(snapshot, context, spec);
}

// An empty optional becomes a JSON null, so that gaining or losing a value shows up as a
// difference between retained properties.
Json optional_json(const auto& value) {
  return value ? core::codec::to_json(*value) : Json(nullptr);
}

// The path must exist, and symbolic links in it are resolved. Paths are later compared component
// by component, which works only when both sides are spelled from the same root.
core::Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::fail(Error::io(ec.message()));
  return canonical;
}

// Quotes and escapes a value so that it stays one scalar in the metadata block: the title Use a
// "queue" becomes "Use a \"queue\"".
core::Result<std::string> json_string_literal(std::string_view text) {
  if (!core::text::is_valid_utf8(text)) return core::fail(Error::json("string is not valid UTF-8"));
  return core::json::compact(Json(std::string(text)));
}

}  // namespace

core::Result<manifest::SourceSpec> resolve_document_target(const fs::path& project_root,
                                                           const fs::path& target) {
  KIV_TRY_ASSIGN(fs::path root, canonical_root(project_root));
  KIV_TRY_ASSIGN(manifest::Manifest manifest, manifest::load_manifest(root));
  // All covering mappings are collected before deciding, so an overlap is reported with its count
  // instead of being settled by manifest order. The pointers refer into the local manifest, so the
  // result is returned as a copy.
  std::vector<const manifest::SourceSpec*> covering;
  for (const manifest::SourceSpec& spec : manifest.sources) {
    // A mapping whose locator fails to parse ends the whole search, even if it concerns some other
    // document.
    KIV_TRY_ASSIGN(locator::SourceLocator location, locator::parse_locator(root, manifest.project, spec));
    const auto* file = std::get_if<locator::FileLocator>(&location);
    if (!file) continue;
    // A folder mapping covers what lies inside it; the other adapters cover exactly one path. The
    // target is compared as given, so it must already be spelled below the canonical root.
    bool covers = spec.adapter == kDirectoryAdapter ? folder_covers(file->path, target, spec.options)
                                                    : file->path == target;
    if (covers) covering.push_back(&spec);
  }
  // The count is tested before the adapter. A file covered by both a ledger and a document mapping
  // is therefore a conflict with 2 found, not an unsupported adapter.
  if (covering.size() == 1) {
    if (is_document_adapter(covering.front()->adapter)) return *covering.front();
    return core::fail(
        Error::mutation_unsupported("document editing excludes work ledgers and unrecognized adapters"));
  }
  return core::fail(Error::source_conflict(
      fmt::format("document target requires exactly one registered mapping; found {}", covering.size())));
}

// Starts from the metadata block and merges the other locations into it one after another, so each
// is compared with what came before. The status compared with the registration at the end is the
// merged one.
core::Status check_document_metadata(const locator::SourceSnapshot& snapshot,
                                     const manifest::SourceSpec& spec) {
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  KIV_TRY_ASSIGN(std::vector<markdown::MarkdownSection> sections, markdown::read_markdown_sections(text));
  KIV_TRY_ASSIGN(Json metadata, decisions::read_adr_metadata(text));
  // Sections of level 0 are passed over; header fields and attributes are taken from the first
  // section with a real heading level, and later sections are not consulted.
  const markdown::MarkdownSection* first = nullptr;
  for (const markdown::MarkdownSection& section : sections)
    if (section.level != 0) {
      first = &section;
      break;
    }
  // Points into `sections`, which must stay alive and unchanged until the comparison at the end.
  const std::string* heading_status = nullptr;
  if (first) {
    KIV_TRY_ASSIGN(Json fields, decisions::read_header_fields(first->body));
    for (const char* key : {"id", "title", "status"})
      if (auto it = fields.find(key); it != fields.end())
        KIV_TRY(decisions::merge_metadata_value(metadata, key, *it));
    if (auto it = first->attributes.find("status"); it != first->attributes.end()) {
      heading_status = &it->second;
      KIV_TRY(decisions::merge_metadata_value(metadata, "status", Json(it->second)));
    }
  }
  // A document in a decisions folder needs only agreement among its own locations; no registered
  // status is compared for it.
  if (spec.adapter == kDirectoryAdapter) return {};
  auto status = metadata.find("status");
  if (status == metadata.end() || status->is_null()) return {};
  // The heading's own attribute wins, then a string `status` option of the mapping, then
  // "unknown". With "status: accepted" in the block, a heading without the attribute and no
  // option, "accepted" is compared with "unknown" and the document is refused.
  std::string declared = "unknown";
  if (heading_status) {
    declared = *heading_status;
  } else if (auto option = spec.options.find("status"); option != spec.options.end() && option->is_string()) {
    declared = option->get<std::string>();
  }
  // The type is tested first, so a status that is a number or a list counts as a mismatch and is
  // not read as a string.
  if (!status->is_string() || status->get_ref<const std::string&>() != declared)
    return core::fail(Error::source_conflict(
        "document metadata status differs from the registered heading declaration; select and reconcile the "
        "locations first"));
  return {};
}

core::Result<locator::SourceSnapshot> document_snapshot(const fs::path& root, const fs::path& path,
                                                        std::string text,
                                                        const locator::SourceSnapshot* before) {
  // The size is tested before the text is scanned; a text of exactly the cap is accepted.
  if (text.size() > markdown::kMarkdownReadCap)
    return core::fail(
        Error::invalid_input(fmt::format("source exceeds {} byte read cap", markdown::kMarkdownReadCap)));
  std::optional<core::content_review::SourceContentReview> review;
  // The secret check of a text includes the plain category test of its characters.
  if (core::Status clean = core::secrets::reject_secret_text(text); !clean) {
    // An error without a rejection category is not a finding about flagged text, so no review can
    // excuse it.
    if (!core::secrets::rejection_category(clean.error())) return core::fail(std::move(clean).error());
    // Flagged text passes only where the review of the text it replaces covers it.
    KIV_TRY_ASSIGN(review, reviews::carried_review(root, path, before, text));
    // Without a covering review the caller gets the original rejection, which is still intact
    // because it is moved only when returned.
    if (!review) return core::fail(std::move(clean).error());
  }
  if (auto bad = access::utf8_error(text)) return core::fail(Error::invalid_input(*bad));
  KIV_TRY_ASSIGN(std::string locator_text, locator::check_source_location(locator::FileLocator{path}));
  locator::SourceSnapshot snapshot;
  snapshot.locator = std::move(locator_text);
  // The fingerprint must be taken before the next line moves the text away.
  snapshot.fingerprint = core::hash::sha256_fingerprint(text);
  snapshot.bytes = std::move(text);
  snapshot.review = std::move(review);
  // Runs last because the screening of reviewed text needs the finished snapshot, with its bytes,
  // fingerprint and review in place.
  if (snapshot.review) KIV_TRY(locator::screen_snapshot(snapshot));
  return snapshot;
}

// The maps of two versions are compared whole, so an added, removed or renamed key counts as a
// change just as a new value does. Titles and bodies are not recorded and may change freely. If a
// kind and key occur twice, the later entry replaces the earlier.
RetainedProperties retained_properties(const core::Catalog& catalog) {
  RetainedProperties out;
  for (const core::Goal& g : catalog.goals)
    out[{core::EntityKind::Goal, g.meta.external_key}] = {Json(g.status)};
  for (const core::Plan& p : catalog.plans)
    out[{core::EntityKind::Plan, p.meta.external_key}] = {Json(p.status),
                                                          p.kind ? Json(*p.kind) : Json(nullptr)};
  for (const core::Rule& r : catalog.rules)
    out[{core::EntityKind::Rule, r.meta.external_key}] = {optional_json(r.severity), optional_json(r.scope)};
  // The written status is kept beside the parsed one, so rewording it is a change even where both
  // wordings parse to the same status.
  for (const core::Decision& d : catalog.decisions)
    out[{core::EntityKind::Decision, d.meta.external_key}] = {core::codec::to_json(d.status),
                                                              Json(d.raw_status)};
  return out;
}

core::Result<PreparedDocument> prepare_document_edit(const fs::path& root,
                                                     const store::records::Source& source,
                                                     std::string_view expected_fingerprint,
                                                     const DocumentEdit& edit, const KnownIds& known_ids) {
  KIV_TRY_ASSIGN(proposals::ProposalSource current, proposals::load_proposal_source(root, source));
  const auto* file = std::get_if<locator::FileLocator>(&current.location);
  if (!file) return core::fail(Error::mutation_unsupported("Git document snapshots are read-only"));
  KIV_TRY_ASSIGN(fs::path canonical, canonical_root(root));
  // Only success matters here: the manifest must still map this file exactly once to a document
  // adapter. The spec used below is the one loaded with the source.
  KIV_TRY(resolve_document_target(canonical, file->path));
  // Refers into `current`, whose parts are moved out only in the final return, after the last use
  // of `before` and `text`.
  const locator::SourceSnapshot& before = current.snapshot;
  // The file as just read must match both the version the caller saw and the one in the source
  // row. A caller who read the newest bytes is still refused while the row holds an older
  // fingerprint.
  if (before.fingerprint != expected_fingerprint || source.fingerprint != before.fingerprint)
    return core::fail(Error::source_conflict("document source changed since the edit was prepared"));
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(before));

  std::string new_text;
  if (const auto* whole = std::get_if<ReplaceText>(&edit)) {
    new_text = whole->text;
  } else {
    const auto& fragment = std::get<ReplaceFragment>(edit);
    // An empty fragment is treated as not found, since a search for it would otherwise match at
    // position 0.
    size_t at = fragment.before.empty() ? std::string_view::npos : text.find(fragment.before);
    if (at == std::string_view::npos ||
        text.find(fragment.before, at + fragment.before.size()) != std::string_view::npos)
      return core::fail(Error::source_conflict(
          "document fragment must match exactly once; use an explicit longer fragment"));
    // The subtraction cannot wrap, because the fragment was found inside the text.
    new_text.reserve(text.size() - fragment.before.size() + fragment.after.size());
    new_text.append(text.substr(0, at))
        .append(fragment.after)
        .append(text.substr(at + fragment.before.size()));
  }
  KIV_TRY_ASSIGN(locator::SourceSnapshot after,
                 document_snapshot(canonical, file->path, std::move(new_text), &before));
  // The old version is checked too, so a document whose metadata already disagrees refuses even an
  // unrelated edit.
  KIV_TRY(check_document_metadata(before, current.spec));
  KIV_TRY(check_document_metadata(after, current.spec));

  // Both versions are parsed with the same row and known ids.
  projection::ProjectionContext context{.source = editing::registered_source(source).row,
                                        .object_ids = known_ids};
  KIV_TRY_ASSIGN(core::Catalog old_catalog, parse_with_adapter(current.spec, before, context));
  KIV_TRY_ASSIGN(core::Catalog new_catalog, parse_with_adapter(current.spec, after, context));
  if (retained_properties(old_catalog) != retained_properties(new_catalog))
    return core::fail(Error::rule_violation(
        "document body edits must retain object keys, status and rule constraints; adoption and lifecycle "
        "changes require explicit domain actions"));
  return PreparedDocument{.path = file->path.string(),
                          .spec = std::move(current.spec),
                          .source = source,
                          .before = std::move(current.snapshot),
                          .after = std::move(after)};
}

core::Result<PreparedDocument> prepare_document_draft(const fs::path& root, std::string_view project_id,
                                                      const fs::path& relative_path, std::string_view title,
                                                      std::string_view body, std::string_view external_key) {
  // The path is judged by its components, not by where it leads: "adr/../adr/0009.md" is refused
  // although it would end up in the folder. A root path is refused because joining it would
  // replace the project root.
  bool visible = !relative_path.empty() && !relative_path.has_root_path();
  for (const fs::path& component : relative_path) visible = visible && visible_component(component);
  if (!visible)
    return core::fail(
        Error::rule_violation("draft path must be a visible relative path inside its registered directory"));
  // The extension comes with its dot, which is dropped before comparing; a name without one leaves
  // an empty string and is refused below.
  std::string extension = relative_path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (!core::text::is_valid_utf8(extension) ||
      (!core::text::equal_ignoring_ascii_case(extension, "md") &&
       !core::text::equal_ignoring_ascii_case(extension, "markdown")))
    return core::fail(Error::invalid_input("draft requires a Markdown file extension"));
  // The folder's listing leaves its README, index and templates out: a draft under such a name would never be
  // read.
  if (decisions::is_folder_companion(relative_path.filename().string()))
    return core::fail(Error::invalid_input(
        "draft path names a README, index or template, which a decisions folder does not list as a decision; "
        "name the draft like its records (as 0007-use-a-queue.md)"));
  // The limit counts bytes, and 4096 is still accepted. Control characters are refused because a
  // line break would end the heading and let the rest of the title become body text.
  if (core::text::trim(title).empty() || title.size() > 4096 || core::text::has_control(title))
    return core::fail(Error::invalid_input("draft requires a bounded single-line title"));

  KIV_TRY_ASSIGN(fs::path canonical, canonical_root(root));
  fs::path target = canonical / relative_path;
  if (!target.has_parent_path()) return core::fail(Error::invalid_input("draft has no parent"));
  // Only success matters: the parent directory must already exist, as none is created here.
  KIV_TRY(access::open_exact_directory(target.parent_path()));
  KIV_TRY_ASSIGN(manifest::SourceSpec spec, resolve_document_target(canonical, target));
  if (spec.adapter != kDirectoryAdapter)
    return core::fail(Error::mutation_unsupported(
        "new drafts require an explicitly registered Markdown decisions directory"));
  struct stat st {};
  // lstat does not follow a symbolic link, so a dangling link also counts as an existing
  // destination.
  if (::lstat(target.c_str(), &st) == 0)
    return core::fail(
        Error::source_conflict("draft destination already exists; existing files are never overwritten"));
  // Only ENOENT shows that the name is free; another failure, such as a denied permission, leaves
  // that unknown. errno must be read before another call can change it.
  if (errno != ENOENT)
    return core::fail(Error::io(fmt::format("{}: {}", target.string(), std::strerror(errno))));

  KIV_TRY_ASSIGN(std::string id_json, json_string_literal(external_key));
  KIV_TRY_ASSIGN(std::string title_json, json_string_literal(title));
  // The title stands quoted in the block and unquoted in the heading. The body is appended as
  // given, so a header field at its start, such as "Status: accepted", is read with the heading
  // and conflicts with "proposed".
  std::string text = fmt::format("---\nid: {}\ntitle: {}\nstatus: proposed\n---\n# {}\n\n{}", id_json,
                                 title_json, title, body);
  KIV_TRY_ASSIGN(locator::SourceSnapshot after,
                 document_snapshot(canonical, target, std::move(text), nullptr));

  // Resolution returned only the mapping, so the manifest is loaded again for the project's
  // context profile.
  KIV_TRY_ASSIGN(manifest::Manifest manifest, manifest::load_manifest(canonical));
  bool minimal = manifest.project.context_profile == manifest::ContextProfile::Minimal;
  // Domain, role and adapter come from the folder's mapping, but the locator is that of the new
  // file, not of the folder.
  store::records::Source row{.id = core::ulid::generate_now(),
                             .project_id = std::string(project_id),
                             .domain = spec.domain,
                             .role = spec.role,
                             .locator = after.locator,
                             .format = "markdown",
                             .adapter = spec.adapter,
                             .revision = 0,
                             .fingerprint = "",
                             .freshness = core::SourceFreshness::Fresh,
                             .config = indexer::mapping_config(spec, minimal)};
  KIV_TRY(check_document_metadata(after, spec));
  // The decision parser is called directly because the adapter is already known to be the
  // directory one. No object ids are passed, as the document is new.
  KIV_TRY_ASSIGN(core::Catalog catalog,
                 decisions::parse_decision_documents(
                     after, {.source = editing::registered_source(row).row, .object_ids = {}}, spec));
  // Proves on the parsed result that title and body did not alter the outcome: exactly one
  // decision, still proposed, under the requested key. The size is tested first so that front() is
  // valid.
  if (catalog.decisions.size() != 1 || catalog.decisions.front().status != core::DecisionStatus::Proposed ||
      catalog.decisions.front().meta.external_key != external_key)
    return core::fail(Error::rule_violation("new document must remain the requested draft"));
  return PreparedDocument{.path = target.string(),
                          .spec = std::move(spec),
                          .source = std::move(row),
                          .before = std::nullopt,
                          .after = std::move(after)};
}

}  // namespace kiv::source::document
