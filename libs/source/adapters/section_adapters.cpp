/*
 * Turns the sections of one Markdown snapshot into catalog records. Both parsers check the domain,
 * then load the options, then parse, so a wrong domain or a bad option is reported before the text
 * is looked at. A section's heading attributes come before the source's options, and section_meta
 * supplies its provenance. An error ends the parse with no catalog, while an unresolved rule
 * setting leaves only notes and warnings.
 */
#include "source/adapters/section_adapters.hpp"

#include <optional>
#include <string>

#include "core/text.hpp"

namespace kiv::source::adapters {
namespace {

using core::Error;

// A per-section setting: the heading attribute, else the option; the first
// present wins, even when empty.
std::optional<std::string> setting(const markdown::MarkdownSection& section, const std::string& name,
                                   const std::optional<std::string>& option) {
  // An empty attribute ends the search: {status=} yields an empty string even where the option
  // says planned.
  auto attribute = section.attributes.find(name);
  if (attribute != section.attributes.end()) return attribute->second;
  return option;
}

}  // namespace

core::Result<std::vector<markdown::MarkdownSection>> parse_markdown(const locator::SourceSnapshot& snapshot) {
  // A snapshot of exactly the cap passes.
  if (snapshot.bytes.size() > markdown::kMarkdownReadCap)
    return core::fail(Error::invalid_input("source exceeds " + std::to_string(markdown::kMarkdownReadCap) +
                                           " byte read cap"));
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  // The fingerprints are taken from the text screened above rather than through
  // a per-section read of the snapshot, which would screen it once per section.
  return markdown::read_markdown_sections(text);
}

core::Result<core::ProjectionMeta> section_meta(const projection::ProjectionContext& context,
                                                const locator::SourceSnapshot& snapshot,
                                                core::EntityKind kind,
                                                const markdown::MarkdownSection& section,
                                                const manifest::MarkdownOptions& options) {
  // Only the key takes the prefix; the pointer is the bare anchor. With key_prefix GOALS and the
  // anchor launch the key is GOALS#launch; without the option the source's locator stands before
  // the #.
  std::string prefix = options.key_prefix.value_or(context.source.locator);
  KIV_TRY_ASSIGN(core::ProjectionMeta meta,
                 projection::build_projection_meta(
                     context, kind, prefix + "#" + section.anchor, snapshot.locator, snapshot.fingerprint,
                     "#" + section.anchor, projection::LineRange{section.start_line, section.end_line}));
  // build_projection_meta receives only the fingerprint of the whole snapshot, so the section's
  // own is added here.
  meta.source_ref.section_fingerprint = section.section_fingerprint;
  return meta;
}

core::Result<core::Catalog> parse_heading_source(const locator::SourceSnapshot& snapshot,
                                                 const projection::ProjectionContext& context,
                                                 const manifest::SourceSpec& spec) {
  // Any other domain is refused, so the else branch in the loop can only mean plan.
  bool goals = spec.domain == "goal";
  if (!goals && spec.domain != "plan")
    return core::fail(Error::invalid_input("heading adapter requires goal or plan domain"));
  KIV_TRY_ASSIGN(manifest::MarkdownOptions options, manifest::load_markdown_options(spec));
  KIV_TRY_ASSIGN(std::vector<markdown::MarkdownSection> sections, parse_markdown(snapshot));
  core::Catalog catalog;
  for (const markdown::MarkdownSection& s : sections) {
    // The default applies only where neither heading nor option gives a status.
    std::string status = setting(s, "status", options.status).value_or("unknown");
    if (goals) {
      KIV_TRY_ASSIGN(core::ProjectionMeta meta,
                     section_meta(context, snapshot, core::EntityKind::Goal, s, options));
      catalog.goals.push_back(core::Goal{.meta = std::move(meta),
                                         .title = s.title,
                                         .status = std::move(status),
                                         .priority = setting(s, "priority", options.priority),
                                         .summary = s.body});
    } else {
      KIV_TRY_ASSIGN(core::ProjectionMeta meta,
                     section_meta(context, snapshot, core::EntityKind::Plan, s, options));
      // A plan's kind comes from the options alone, so {kind=x} on the heading has no effect.
      catalog.plans.push_back(core::Plan{.meta = std::move(meta),
                                         .title = s.title,
                                         .status = std::move(status),
                                         .summary = s.body,
                                         .kind = options.kind.value_or("markdown_section")});
    }
  }
  return catalog;
}

core::Result<core::Catalog> parse_rules_source(const locator::SourceSnapshot& snapshot,
                                               const projection::ProjectionContext& context,
                                               const manifest::SourceSpec& spec) {
  if (spec.domain != "rules") return core::fail(Error::invalid_input("rules adapter requires rules domain"));
  KIV_TRY_ASSIGN(manifest::MarkdownOptions options, manifest::load_markdown_options(spec));
  KIV_TRY_ASSIGN(std::vector<markdown::MarkdownSection> sections, parse_markdown(snapshot));
  core::Catalog catalog;
  for (const markdown::MarkdownSection& s : sections) {
    core::Rule rule;
    std::optional<std::string> severity = setting(s, "severity", options.severity);
    // An unknown name leaves severity empty just as a missing setting does; the note tells the two
    // apart by quoting the name.
    if (severity) rule.severity = core::codec::enum_from_name<core::Severity>(*severity);
    if (!rule.severity)
      rule.unresolved.push_back("severity unresolved: " + severity.value_or("not specified"));
    std::optional<std::string> type = setting(s, "scope", options.scope);
    std::optional<std::string> value = setting(s, "value", options.value);
    std::optional<core::ScopeKind> kind;
    if (type) kind = core::codec::enum_from_name<core::ScopeKind>(*type);
    // A scope needs a known type and a value that is more than blanks. The value is stored
    // untrimmed, and a known type with a blank value still yields the note, naming that type.
    if (kind && value && !core::text::is_blank(*value))
      rule.scope = core::Scope{.type = *kind, .value = *value};
    else
      rule.unresolved.push_back("scope unresolved: type=" + type.value_or("not specified") +
                                ", explicit value required");
    // Runs once both settings are decided. The catalog's copy of a note gains the anchor, as in
    // #be-kind: severity unresolved: not specified, while the rule keeps the bare text.
    for (const std::string& note : rule.unresolved) catalog.warnings.push_back("#" + s.anchor + ": " + note);
    KIV_TRY_ASSIGN(rule.meta, section_meta(context, snapshot, core::EntityKind::Rule, s, options));
    rule.text = s.title + "\n\n" + s.body;
    catalog.rules.push_back(std::move(rule));
  }
  return catalog;
}

}  // namespace kiv::source::adapters
