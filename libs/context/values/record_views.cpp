/*
 * Converts rules between core::Rule, which keeps provenance under `meta`, and the flat RuleView,
 * and declares the JSON layouts built on that view. Single rules and rules nested in a SourcedRule
 * both pass through rule_view, so they read the same in either place.
 */
#include "context/values/record_views.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::context::values {

// Filled by position: the order must follow RuleView's declaration.
RuleView rule_view(const core::Rule& rule) {
  return RuleView{rule.meta.id, rule.meta.external_key, rule.meta.revision, rule.meta.source_ref,
                  rule.text,    rule.severity,          rule.scope,         rule.unresolved};
}

// The inverse of rule_view. It takes the view by value so that its strings can be moved out; a
// field added to one function must be added to the other, or it is lost on a round trip.
core::Rule rule_from_view(RuleView view) {
  core::Rule rule;
  rule.meta = core::ProjectionMeta{std::move(view.id), std::move(view.external_key), view.revision,
                                   std::move(view.source_ref)};
  rule.text = std::move(view.text);
  rule.severity = view.severity;
  rule.scope = std::move(view.scope);
  rule.unresolved = std::move(view.unresolved);
  return rule;
}

core::Json serialize_rule(const core::Rule& rule) {
  return core::codec::to_json(rule_view(rule));
}
std::string write_rule_json(const core::Rule& rule) {
  return core::codec::to_text(rule_view(rule));
}

}  // namespace kiv::context::values

namespace kiv::core::codec {

using namespace context::values;

namespace {
// A sourced rule's `item` is the rule in its flattened form.
FieldLayout<SourcedRule> rule_item_field() {
  // Written by hand because `item` is a core::Rule in memory but a RuleView in JSON, so reading
  // and both ways of writing need the conversion.
  FieldLayout<SourcedRule> f;
  f.key = "item";
  f.read = [](SourcedRule& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(RuleView view, read<RuleView>(v));
    r.item = rule_from_view(std::move(view));
    return {};
  };
  f.write_text = [](const SourcedRule& r, std::string& out, const TextStyle& st) {
    write_record_text<RuleView>(out, rule_view(r.item), st);
  };
  f.to_json = [](const SourcedRule& r) { return to_json(rule_view(r.item)); };
  // The rule is a plain member, not an optional, so the key is present in every entry.
  f.is_absent = [](const SourcedRule&) { return false; };
  return f;
}
}  // namespace

// The order here is the key order of the compact text: id, external_key, revision and so on.
KIV_RECORD_LAYOUT(RuleView, .name = "Rule",
                  .fields = {field<&R::id, AsUlid>(), field<&R::external_key>(), field<&R::revision>(),
                             field<&R::source_ref>(), field<&R::text>(), field<&R::severity>(),
                             field<&R::scope>(), field<&R::unresolved>()});
KIV_RECORD_LAYOUT(SourcedRule,
                  .fields = {rule_item_field(), field<&R::source>(), field<&R::project_revision>()});
KIV_RECORD_LAYOUT(RuleApplicability,
                  .fields = {field<&R::rule>(), field<&R::applicability>(), field<&R::reasons>()});
KIV_RECORD_LAYOUT(UnavailableDependency,
                  .fields = {field<&R::edge_id, AsUlid>(), field<&R::from_work_key>()});

}  // namespace kiv::core::codec
