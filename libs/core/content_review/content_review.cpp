/*
 * Scans a source text for sensitive content, records the hits as an assessment, and holds a
 * reviewer's decisions against a fresh scan. Scanning covers the raw bytes first and then the
 * content decoded as JSON, YAML or Markdown blocks; every hit goes through add_finding, which
 * gives it an id, drops repeats and caps the total. validate_review scans again instead of relying
 * on the stored assessment, and carry_review uses it on both sides when it moves decisions to
 * changed text. Derived values are matched by signature, wherever the original stood in the
 * source.
 */
#include "core/content_review/content_review.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"

namespace kiv::core::codec {

using content_review::ContentAssessment;
using content_review::ContentFinding;
using content_review::PublicContentDecision;
using content_review::SourceContentReview;

// An archived review's category may write its unit as an empty map.
KIV_RECORD_LAYOUT(ContentFinding,
                  .fields = {field<&R::id>(), field<&R::category, AsUnitMapEnum>(), field<&R::signature>(),
                             field<&R::reviewable>(), field<&R::line>(), field<&R::column>(),
                             field<&R::structured_path>(), field<&R::decoded_format>()});

// No skip policy is set, so an archived assessment with an unlisted field is refused, not partly
// read.
KIV_RECORD_LAYOUT(ContentAssessment,
                  .fields = {field<&R::version>(), field<&R::policy_version>(), field<&R::locator>(),
                             field<&R::source_sha256>(), field<&R::findings>()});

KIV_RECORD_LAYOUT(PublicContentDecision, .fields = {field<&R::finding_id>(), field<&R::reason>()});

KIV_RECORD_LAYOUT(SourceContentReview,
                  .fields = {field<&R::project_root>(), field<&R::version>(), field<&R::assessment>(),
                             field<&R::reviewer>(), field<&R::reviewed_at>(), field<&R::decisions>()});

}  // namespace kiv::core::codec

namespace kiv::core::content_review {

namespace {

// These limits count bytes, so text in a multi-byte script reaches them with fewer characters.
constexpr size_t kMaxReasonBytes = 1000;
constexpr size_t kMaxReviewerBytes = 128;
constexpr size_t kMaxProjectRootBytes = 4096;

const char* const kTooManyFindings = "content review exceeds 512 findings; split the source and rescan";
const char* const kTooDeep = "content review value nests deeper than 128 levels";

// UTF-8 continuation bytes have the bit pattern 10xxxxxx. Leaving them out makes columns count
// code points instead of bytes.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Category and position are ignored, because a derived value rarely keeps its place. Credential
// findings do not count, as add_finding marks them not reviewable.
bool has_reviewable_signature(const ContentAssessment& a, std::string_view signature) {
  return std::any_of(a.findings.begin(), a.findings.end(),
                     [&](const ContentFinding& f) { return f.reviewable && f.signature == signature; });
}

// Depth-first walk in which `path` holds the index of each step from the root, for members as well
// as elements: in {"a":[1,"x"]} the string has path [0,1]. Keys are thus never copied into a
// finding's path. An early return leaves `path` unbalanced, which is harmless because
// walk_structured hands in its own copy.
Status walk(ContentAssessment& a, const Json& value, std::vector<uint64_t>& path, std::string_view format) {
  // Parsed sources are capped at this depth already; a deeper derived value is refused, not walked.
  if (path.size() > static_cast<size_t>(json::kMaxDepth)) return fail(Error::invalid_input(kTooDeep));
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    auto findings = secrets::find_findings(s);
    // Lines and columns here are relative to this decoded string, not to the source file; the path
    // tells which string is meant.
    auto positions = finding_positions(findings, s);
    for (size_t i = 0; i < findings.size(); ++i)
      KIV_TRY(add_finding(a, findings[i].category, positions[i].line, positions[i].column, path, format,
                          findings[i].signature));
    return {};
  }
  if (value.is_array()) {
    uint64_t i = 0;
    for (const auto& element : value) {
      path.push_back(i++);
      KIV_TRY(walk(a, element, path, format));
      path.pop_back();
    }
    return {};
  }
  if (value.is_object()) {
    uint64_t i = 0;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      path.push_back(i++);
      // A key shares the path of its member. Leaving line and column null keeps its findings apart
      // from those inside the member's string value.
      for (const auto& f : secrets::find_findings(key))
        KIV_TRY(add_finding(a, f.category, std::nullopt, std::nullopt, path, format, f.signature));
      // Catches a value that is sensitive because of its label, even if neither key nor value
      // gives a finding alone. The signature spans both, so the same value under another key is
      // not the same entry.
      if (secrets::is_labelled_entry(key, member)) {
        auto category = secrets::is_environment_key(key) ? SensitiveCategory::EnvironmentDump
                                                         : SensitiveCategory::LabelledValue;
        KIV_TRY(
            add_finding(a, category, std::nullopt, std::nullopt, path, format, entry_signature(key, member)));
      }
      KIV_TRY(walk(a, member, path, format));
      path.pop_back();
    }
    return {};
  }
  return {};
}

// Counterpart of walk for a derived value: it visits the same strings, keys and labelled entries,
// but asks whether each is covered instead of recording it. The first one not covered ends the
// walk.
Status covered(const SourceContentReview& review, const Json& value, int depth) {
  if (depth > json::kMaxDepth) return fail(Error::invalid_input(kTooDeep));
  if (value.is_string()) return check_derived_text(review, value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) KIV_TRY(covered(review, element, depth + 1));
    return {};
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      KIV_TRY(check_derived_text(review, key));
      if (secrets::is_labelled_entry(key, member) &&
          !has_reviewable_signature(review.assessment, entry_signature(key, member)))
        return fail(Error::rule_violation("derived field is not covered by this source content review"));
      KIV_TRY(covered(review, member, depth + 1));
    }
  }
  return {};
}

// cmark-gfm handles, released on every path.
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// A tight list has no blank lines between its items. cmark still wraps such item text in a
// paragraph node, so the grandparent list has to be asked.
bool in_tight_list_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// Joins the visible text under a block without its markup, so a value split by emphasis or code
// marks is scanned in one piece. For example, "a `b`" followed by a line break and "c" gives "a b
// c".
std::string inline_text(cmark_node* block) {
  std::string out;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(block));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    // Container nodes are reported on entry and on exit; taking entries only keeps text from being
    // added twice.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(n)) out += lit;
        break;
      // Without the space, the last word of one line would fuse with the first of the next.
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

std::string content_digest(std::string_view bytes) {
  return hash::sha256_hex(bytes);
}

// Hashes the pair as a JSON array, for example ["k",1], so the border between key and value and
// the value's type are part of the signature.
std::string entry_signature(std::string_view key, const Json& value) {
  Json pair = Json::array({std::string(key), value});
  return content_digest(json::compact(pair));
}

std::vector<FindingPosition> finding_positions(const std::vector<secrets::SecretFinding>& findings,
                                               std::string_view text) {
  // One sweep over the text in order of the findings' starts.
  std::vector<size_t> order(findings.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting indices, not findings, lets `pos` move only forward while `out[idx]` still lands in
  // the caller's order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return findings[a].start < findings[b].start; });
  std::vector<FindingPosition> out(findings.size());
  size_t pos = 0;
  uint64_t line = 1, column = 1;
  for (size_t idx : order) {
    // A start past the end is clamped and gets the position just after the last character.
    size_t start = std::min(findings[idx].start, text.size());
    for (; pos < start; ++pos) {
      if (text[pos] == '\n') {
        ++line;
        column = 1;
      } else if (!is_continuation(text[pos])) {
        ++column;
      }
    }
    out[idx] = {line, column};
  }
  return out;
}

// The id hashes the source identity, category and place, but not the signature. Adding a finding
// whose id is already present succeeds and changes nothing.
Status add_finding(ContentAssessment& a, SensitiveCategory category, std::optional<uint64_t> line,
                   std::optional<uint64_t> column, std::optional<std::vector<uint64_t>> structured_path,
                   std::optional<std::string_view> decoded_format, std::string signature) {
  // Absent parts are written as null, so each remaining part keeps its slot in the hashed array.
  auto or_null = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
  // Stored decisions refer to these ids. Any change to the elements, their order or their encoding
  // makes existing reviews with findings stop matching.
  Json identity = Json::array({a.version, a.policy_version, a.locator, a.source_sha256,
                               std::string(secrets::category_name(category)), or_null(line), or_null(column),
                               or_null(structured_path),
                               decoded_format ? Json(std::string(*decoded_format)) : Json(nullptr)});
  std::string id = content_digest(json::compact(identity));
  if (std::any_of(a.findings.begin(), a.findings.end(), [&](const ContentFinding& f) { return f.id == id; }))
    return {};
  // Tested after the duplicate check, so a repeat still succeeds when the list is full.
  if (a.findings.size() >= kMaxFindings) return fail(Error::invalid_input(kTooManyFindings));
  a.findings.push_back(ContentFinding{
      .id = std::move(id),
      .category = category,
      .signature = std::move(signature),
      .reviewable = category != SensitiveCategory::Credential,
      .line = line,
      .column = column,
      .structured_path = std::move(structured_path),
      .decoded_format =
          decoded_format ? std::optional<std::string>(std::string(*decoded_format)) : std::nullopt,
  });
  return {};
}

Status walk_structured(ContentAssessment& a, const Json& value, const std::vector<uint64_t>& path,
                       std::string_view decoded_format) {
  std::vector<uint64_t> p = path;
  return walk(a, value, p, decoded_format);
}

// Returns trimmed text, in document order, of paragraphs outside tight lists and of table cells.
// Headings, code blocks and tight list items give no block of their own; scan_source_content has
// already covered them in its raw pass.
std::vector<std::string> markdown_text_blocks(std::string_view text) {
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> root(cmark_parser_finish(parser.get()));
  std::vector<std::string> blocks;
  if (!root) return blocks;
  // Declared after `root`, so the iterator is released before the tree it walks.
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(root.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    bool paragraph = cmark_node_get_type(n) == CMARK_NODE_PARAGRAPH && !in_tight_list_item(n);
    const char* type = cmark_node_get_type_string(n);
    // Table cells come from an extension and have no constant in the core node types, hence the
    // comparison by name.
    bool cell = type && std::string_view(type) == "table_cell";
    if (paragraph || cell) blocks.emplace_back(text::trim(inline_text(n)));
  }
  return blocks;
}

// A value can be found twice, once in the raw bytes and once decoded. Both findings stay, because
// path and format are part of the id, and both need a decision.
Result<ContentAssessment> scan_source_content(std::string_view bytes, std::string_view locator) {
  // The locator is stored in the assessment, so one that holds a secret must be refused before
  // anything is built.
  KIV_TRY(secrets::reject_secret_str(locator));
  if (!text::is_valid_utf8(bytes))
    return fail(Error::invalid_input("content review requires UTF-8 source text"));
  ContentAssessment a;
  a.locator = std::string(locator);
  a.source_sha256 = content_digest(bytes);

  auto findings = secrets::find_findings(bytes);
  auto positions = finding_positions(findings, bytes);
  for (size_t i = 0; i < findings.size(); ++i)
    KIV_TRY(add_finding(a, findings[i].category, positions[i].line, positions[i].column, std::nullopt,
                        std::nullopt, findings[i].signature));

  auto structured = json::parse(bytes);
  if (!structured) structured = yaml::yaml_to_json(bytes);
  if (structured) {
    KIV_TRY(walk_structured(a, *structured, {}, kFormatJsonOrYaml));
    return a;
  }
  // Reached only when the text is neither JSON nor YAML. Each block is walked as a single string
  // whose path is its index, so findings in the third block have path [2].
  auto blocks = markdown_text_blocks(bytes);
  for (size_t i = 0; i < blocks.size(); ++i)
    KIV_TRY(walk_structured(a, Json(blocks[i]), {static_cast<uint64_t>(i)}, kFormatMarkdownText));
  return a;
}

// There is no source file here, so the compact JSON text is hashed in its place and the format
// name serves as locator.
Result<ContentAssessment> build_derived_review(const Json& value) {
  ContentAssessment a;
  a.locator = std::string(kFormatDerived);
  a.source_sha256 = content_digest(json::compact(value));
  KIV_TRY(walk_structured(a, value, {}, kFormatDerived));
  return a;
}

bool assessments_equal(const ContentAssessment& a, const ContentAssessment& b) {
  return a == b;
}

// Accepts a review only for exactly these bytes and this locator. On success it returns a copy of
// the review.
Result<SourceContentReview> validate_review(const SourceContentReview& r, std::string_view bytes,
                                            std::string_view locator) {
  if (r.project_root.empty() || r.project_root.size() > kMaxProjectRootBytes || r.version != 1 ||
      r.reviewed_at <= 0 || text::is_blank(r.reviewer) || r.reviewer.size() > kMaxReviewerBytes)
    return fail(Error::invalid_input("invalid content review version or reviewer metadata"));
  KIV_TRY(secrets::reject_secret_str(r.project_root));
  KIV_TRY(secrets::reject_secret_str(r.reviewer));
  // The stored assessment may be stale or edited, so the findings are computed again; from here on
  // `current` is what counts.
  KIV_TRY_ASSIGN(ContentAssessment current, scan_source_content(bytes, locator));
  if (!assessments_equal(current, r.assessment))
    return fail(Error::source_conflict(
        "content review source, findings or policy changed; rescan and review the current content"));
  // One credential blocks the whole review, whatever the decisions say.
  for (const auto& f : current.findings)
    if (!f.reviewable)
      return fail(Error::rule_violation(
          "recognizable credentials and private keys cannot be approved by content review"));
  std::set<std::string> decided;
  for (const auto& d : r.decisions) {
    // The failed insert catches a second decision for the same finding, which the set comparison
    // below could not see.
    if (text::is_blank(d.reason) || d.reason.size() > kMaxReasonBytes || !decided.insert(d.finding_id).second)
      return fail(
          Error::invalid_input("content review requires unique decisions with bounded nonempty reasons"));
    KIV_TRY(secrets::reject_secret_str(d.reason));
  }
  std::set<std::string> found;
  for (const auto& f : current.findings) found.insert(f.id);
  // Equality works both ways: a finding without a decision fails, and so does a decision for an id
  // that was not found.
  if (decided != found)
    return fail(Error::rule_violation("content review must cover every current finding exactly once"));
  return r;
}

bool is_portable_review(const SourceContentReview& review) {
  return review.project_root == kPortableProjectRoot;
}

namespace {

// The lines of a text without their line feeds; line N is at index N - 1.
std::vector<std::string_view> text_lines(std::string_view text) {
  // A text that ends in a line feed gets a final empty line, matching the line count of
  // finding_positions: "a" plus a line feed gives "a" and "". An empty text gives one empty line.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::optional<std::string_view> line_at(const std::vector<std::string_view>& lines,
                                        std::optional<uint64_t> line) {
  if (!line || *line == 0 || *line > lines.size()) return std::nullopt;
  return lines[*line - 1];
}

}  // namespace

// Moves decisions from reviewed bytes to changed ones. The result holds a new review, or one
// finding that no earlier decision covers, or neither when the new text has no findings.
Result<CarriedReview> carry_review(const SourceContentReview& reviewed, std::string_view old_bytes,
                                   std::string_view old_locator, std::string_view new_bytes,
                                   std::string_view new_locator, std::string_view project_root) {
  // Must come first: decisions are carried only from a review that holds for the old bytes, and
  // the decision lookup below relies on it.
  KIV_TRY(validate_review(reviewed, old_bytes, old_locator));
  KIV_TRY_ASSIGN(ContentAssessment current, scan_source_content(new_bytes, new_locator));
  CarriedReview carried;
  if (current.findings.empty()) return carried;
  const std::vector<std::string_view> old_lines = text_lines(old_bytes);
  const std::vector<std::string_view> new_lines = text_lines(new_bytes);
  const std::vector<ContentFinding>& before = reviewed.assessment.findings;
  std::vector<bool> used(before.size(), false);
  // A plain text finding carries only if its whole line is unchanged and the column is the same.
  // The line number may differ: a line moved from 3 to 8 still carries, but an edit elsewhere on
  // that line does not.
  const auto carries = [&](const ContentFinding& to, const ContentFinding& from) {
    if (from.category != to.category || from.signature != to.signature ||
        from.decoded_format != to.decoded_format || !to.reviewable)
      return false;
    // Decoded findings have lines relative to their own string, which cannot be looked up in the
    // file, so category, signature and format decide.
    if (to.decoded_format) return true;
    const auto was = line_at(old_lines, from.line);
    // Testing `was` keeps two missing lines from comparing equal.
    return from.column == to.column && was && was == line_at(new_lines, to.line);
  };
  SourceContentReview review{.project_root = std::string(project_root),
                             .version = 1,
                             .reviewer = reviewed.reviewer,
                             .reviewed_at = reviewed.reviewed_at};
  std::optional<ContentFinding> uncovered;
  for (const ContentFinding& finding : current.findings) {
    size_t from = 0;
    while (from < before.size() && (used[from] || !carries(finding, before[from]))) ++from;
    if (from == before.size()) {
      // A plain text finding names a line of the file; the first of those is the one to report.
      if (!uncovered || (uncovered->decoded_format && !finding.decoded_format)) uncovered = finding;
      continue;
    }
    // Each old finding covers one new finding. If a reviewed line now appears twice, the second
    // copy stays uncovered and needs its own decision.
    used[from] = true;
    // Validated above: every reviewed finding has its one decision.
    const auto decision =
        std::ranges::find(reviewed.decisions, before[from].id, &PublicContentDecision::finding_id);
    // The reason is kept, but the id must be the new one, since ids depend on locator and source
    // hash.
    review.decisions.push_back({.finding_id = finding.id, .reason = decision->reason});
  }
  // No partial review is returned: a single uncovered finding discards all decisions gathered so
  // far.
  if (uncovered) {
    carried.uncovered = std::move(uncovered);
    return carried;
  }
  review.assessment = std::move(current);
  // The assembled review passes the same rules as a fresh one, which also checks the
  // `project_root` given by the caller.
  KIV_TRY_ASSIGN(carried.review, validate_review(review, new_bytes, new_locator));
  return carried;
}

Status validate_review_for_source(const SourceContentReview& review, std::string_view bytes,
                                  std::string_view locator) {
  KIV_TRY(validate_review(review, bytes, locator));
  return {};
}

// Neither scans the source again nor reads the decisions; validate_review does that. The policy
// version is compared first, because signatures recorded under another policy may not be
// comparable.
Status check_derived_text(const SourceContentReview& review, std::string_view text) {
  if (review.version != 1 ||
      review.assessment.policy_version != static_cast<uint32_t>(secrets::kSecretPolicyVersion))
    return fail(Error::source_conflict("content review policy changed; review the current source"));
  // Credentials are refused before the signatures are consulted, so no review can cover them.
  KIV_TRY(secrets::reject_credentials_in_text(text));
  auto findings = secrets::find_findings(text);
  // Too many findings count as uncovered, without comparing any of them.
  bool uncovered =
      findings.size() > kMaxFindings || std::any_of(findings.begin(), findings.end(), [&](const auto& f) {
        return !has_reviewable_signature(review.assessment, f.signature);
      });
  if (uncovered)
    return fail(Error::rule_violation("derived text is not covered by this source content review"));
  return {};
}

// The root is depth 0, the same starting point as walk with an empty path, so both allow the same
// nesting.
Status check_findings_covered(const SourceContentReview& review, const Json& value) {
  return covered(review, value, 0);
}

Status check_review_value(const SourceContentReview& review, const Json& value) {
  return check_findings_covered(review, value);
}

}  // namespace kiv::core::content_review
