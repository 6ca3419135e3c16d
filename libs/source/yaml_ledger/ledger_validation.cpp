#include "source/yaml_ledger/ledger_validation.hpp"

#include <limits>
#include <unordered_map>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "source/access/utf8.hpp"
#include "source/yaml/record_edits.hpp"
#include "source/yaml_ledger/workstream_definitions.hpp"

namespace kiv::source::yaml_ledger {
namespace {

using core::Error;
using core::Json;
using core::Result;
using core::text::escape_pointer_segment;

const Json kNull;

struct RuleText {
  std::string_view rule;
  std::string_view message;
  std::string_view repair;
};

constexpr RuleText kRoot{"ledger.root", "YAML ledger needs work_items, milestones or goals",
                         "Add a root work_items, milestones or goals collection."};
constexpr RuleText kCollection{"ledger.collection", "collection must be a list or keyed map",
                               "Use a YAML list of records or a map keyed by each record ID."};
constexpr RuleText kRecord{"ledger.record", "record must be a mapping",
                           "Supply named fields such as id, title and status."};
constexpr RuleText kIdentity{"ledger.identity", "record needs an id or external_key",
                             "Give this record a nonempty stable id; keyed maps may use their map key."};
constexpr RuleText kString{"ledger.string", "field must be a string",
                           "Use a quoted string or a YAML block scalar (|) for multiline text."};
constexpr RuleText kBoolean{"ledger.boolean", "field must be boolean", "Use true or false without quotes."};
constexpr RuleText kStringList{
    "ledger.string_list", "field must be a string or string list",
    "Use a string or a YAML list of strings; quote paths containing YAML punctuation."};
constexpr RuleText kNonnullString{"ledger.nonnull_string", "list contains null",
                                  "Supply a string or remove the empty list entry."};
constexpr RuleText kEvidenceLevels{"ledger.alias_conflict", "conflicting evidence levels",
                                   "Keep evidence_level and verification.evidence_level consistent."};
constexpr RuleText kInteger{"ledger.integer", "score must be an integer", "Use an unquoted integer."};
constexpr RuleText kOrdinary{
    "ledger.ordinary_completion", "ordinary completion record has invalid fields",
    "Use the versioned ordinary completion record returned by KIV; do not invent a completion record."};
constexpr RuleText kDependencies{"ledger.dependencies", "dependencies must be a list",
                                 "Use a list of work IDs, for example [WORK-1]."};
constexpr RuleText kDependencyIdentity{"ledger.dependency_identity", "dependency needs id or key",
                                       "Supply a stable work ID."};
constexpr RuleText kDependencyNull{"ledger.dependency_identity", "dependency cannot be null",
                                   "Supply a stable work ID or remove the empty dependency."};
constexpr RuleText kEvidence{"ledger.evidence", "evidence must be a list",
                             "Use a list of report locators or objects containing locator."};
constexpr RuleText kEvidenceLocator{"ledger.evidence_locator", "evidence reference needs a locator",
                                    "Supply the actual report path or URI."};

constexpr std::string_view kAliasRepair = "Keep one authoritative field or make both aliases agree.";
constexpr std::string_view kEvidenceSummary = "Evidence reference; not yet verified by KIV";

// The document's secret check as core::secrets::reject_secret_value makes it,
// in the same order, with each distinct text classified once: a ledger repeats
// its field names and many of its values thousands of times.
class DocumentSecretCheck {
 public:
  std::optional<core::secrets::SensitiveCategory> classify(const Json& value, int depth) {
    if (value.is_string()) return text(value.get_ref<const std::string&>());
    if (!value.is_array() && !value.is_object()) return std::nullopt;
    if (depth > core::json::kMaxDepth) return core::secrets::SensitiveCategory::Credential;
    if (value.is_array()) {
      for (const Json& e : value)
        if (auto c = classify(e, depth + 1)) return c;
      return std::nullopt;
    }
    for (const auto& [key, v] : value.get_ref<const Json::object_t&>()) {
      if (auto c = text(key)) return c;
      if (auto c = entry(key, v)) return c;
      if (auto c = classify(v, depth + 1)) return c;
    }
    return std::nullopt;
  }

 private:
  // Whether a key labels a secret scalar depends on the key alone (asked once,
  // with a boolean value, which any secret name labels); containers are asked
  // every time.
  std::optional<core::secrets::SensitiveCategory> entry(std::string_view key, const Json& v) {
    if (v.is_array() || v.is_object()) return core::secrets::classify_entry(key, v);
    auto [it, fresh] = secret_names_.try_emplace(key);
    if (fresh) it->second = core::secrets::classify_entry(key, Json(true)).has_value();
    return it->second ? core::secrets::classify_entry(key, v) : std::nullopt;
  }

  std::optional<core::secrets::SensitiveCategory> text(std::string_view s) {
    auto [it, fresh] = seen_.try_emplace(s);
    if (fresh) it->second = core::secrets::classify_text(s);
    return it->second;
  }
  std::unordered_map<std::string_view, std::optional<core::secrets::SensitiveCategory>> seen_;
  std::unordered_map<std::string_view, bool> secret_names_;
};

Error diagnostic(const RuleText& r, std::string pointer) {
  return ledger_diagnostic(r.rule, std::string(r.message), r.repair, std::move(pointer));
}

const Json& member(const Json& object, std::string_view name) {
  if (!object.is_object()) return kNull;
  const auto& fields = object.get_ref<const Json::object_t&>();
  auto it = fields.find(name);
  return it == fields.end() ? kNull : it->second;
}

std::string child(std::string_view pointer, std::string_view name) {
  return std::string(pointer) + "/" + escape_pointer_segment(name);
}

std::string child(std::string_view pointer, size_t index) {
  return std::string(pointer) + "/" + std::to_string(index);
}

// Where a field stands: its record's pointer and its name. The pointer text
// is built only for a diagnostic.
struct Place {
  std::string_view base;
  std::string_view name;
  std::string str() const { return name.empty() ? std::string(base) : child(base, name); }
};

Place place_of(const AliasValue& a) {
  return {a.record_pointer, a.name};
}

Result<std::optional<std::string>> read_text(const Json& value, const Place& at) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return core::fail(diagnostic(kString, at.str()));
  return std::optional<std::string>(value.get<std::string>());
}

Result<bool> read_bool(const Json& value, const Place& at, bool fallback) {
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) return core::fail(diagnostic(kBoolean, at.str()));
  return value.get<bool>();
}

Result<std::vector<std::string>> read_string_list(const Json& value, const Place& at) {
  if (value.is_null()) return std::vector<std::string>{};
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return core::fail(diagnostic(kStringList, at.str()));
  std::vector<std::string> out;
  for (size_t i = 0; i < value.size(); ++i) {
    const Json& e = value[i];
    if (e.is_null()) return core::fail(diagnostic(kNonnullString, child(at.str(), i)));
    if (!e.is_string()) return core::fail(diagnostic(kString, child(at.str(), i)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> text_field(const Json& record, std::string_view pointer,
                                              std::string_view name) {
  return read_text(member(record, name), Place{pointer, name});
}

Result<std::optional<std::string>> alias_text(const Json& record, std::string_view pointer,
                                              std::string_view first, std::string_view second) {
  KIV_TRY_ASSIGN(AliasValue a, check_field_aliases(record, first, second, pointer));
  return read_text(*a.value, place_of(a));
}

Result<std::vector<std::string>> alias_list(const Json& record, std::string_view pointer,
                                            std::string_view first, std::string_view second) {
  KIV_TRY_ASSIGN(AliasValue a, check_field_aliases(record, first, second, pointer));
  return read_string_list(*a.value, place_of(a));
}

// Everything one validation shares: the source, its mapping, and the catalog being built.
struct Validation {
  const locator::SourceSnapshot& snapshot;
  const projection::ProjectionContext& context;
  const mapping::LedgerMapping& mapping;
  core::Catalog catalog;

  Result<core::ProjectionMeta> meta(core::EntityKind kind, std::string_view key, std::string pointer) const {
    return projection::build_projection_meta(context, kind, key, snapshot.locator, snapshot.fingerprint,
                                             std::move(pointer));
  }

  // A work item field's pointer in the document's own spelling of the field.
  std::string spelled(std::string_view record_pointer, std::string_view field) const {
    auto mapped = mapping.field_map.find(std::string(field));
    return child(record_pointer,
                 mapped != mapping.field_map.end() ? std::string_view(mapped->second) : field);
  }

  void add_edge(const core::WorkItem& item, std::string relation, core::EntityKind to_kind,
                std::string to_key, bool required, std::string pointer) {
    core::Edge edge{.id = projection::new_object_id(),
                    .project_id = context.source.project_id,
                    .from_kind = core::EntityKind::WorkItem,
                    .from_key = item.meta.external_key,
                    .relation = std::move(relation),
                    .to_kind = to_kind,
                    .to_key = std::move(to_key),
                    .required = required,
                    .revision = 1,
                    .source_ref = item.meta.source_ref};
    edge.source_ref.pointer = std::move(pointer);
    catalog.edges.push_back(std::move(edge));
  }

  core::Status read_goal(const RecordEntry& e) {
    const Json& r = *e.value;
    core::Goal goal;
    KIV_TRY_ASSIGN(auto title, text_field(r, e.pointer, "title"));
    goal.title = title.value_or(e.key);
    KIV_TRY_ASSIGN(goal.meta, meta(core::EntityKind::Goal, e.key, e.pointer));
    KIV_TRY_ASSIGN(auto status, text_field(r, e.pointer, "status"));
    goal.status = status.value_or("unknown");
    KIV_TRY_ASSIGN(goal.priority, text_field(r, e.pointer, "priority"));
    KIV_TRY_ASSIGN(auto summary, text_field(r, e.pointer, "summary"));
    goal.summary = summary.value_or("");
    KIV_TRY_ASSIGN(goal.success_criteria, alias_list(r, e.pointer, "success_criteria", "acceptance"));
    catalog.goals.push_back(std::move(goal));
    return {};
  }

  core::Status read_milestone(const RecordEntry& e) {
    const Json& r = *e.value;
    core::Plan plan;
    KIV_TRY_ASSIGN(auto title, text_field(r, e.pointer, "title"));
    KIV_TRY_ASSIGN(auto name, text_field(r, e.pointer, "name"));
    plan.title = title ? *title : name.value_or(e.key);
    KIV_TRY_ASSIGN(plan.meta, meta(core::EntityKind::Plan, e.key, e.pointer));
    KIV_TRY_ASSIGN(auto status, text_field(r, e.pointer, "status"));
    plan.status = status.value_or("unknown");
    plan.kind = "milestone";
    KIV_TRY_ASSIGN(auto summary, text_field(r, e.pointer, "summary"));
    plan.summary = summary.value_or("");
    KIV_TRY_ASSIGN(plan.scope, read_string_list(member(r, "scope"), Place{e.pointer, "scope"}));
    KIV_TRY_ASSIGN(plan.acceptance, alias_list(r, e.pointer, "acceptance", "success_criteria"));
    catalog.plans.push_back(std::move(plan));
    return {};
  }

  core::Status read_evidence_level(const RecordEntry& e, core::WorkItem& item) {
    const Json& r = *e.value;
    const Json& direct = member(r, "evidence_level");
    const Json& nested = member(member(r, "verification"), "evidence_level");
    if (!direct.is_null() && !nested.is_null() && !core::json::json_equal(direct, nested))
      return core::fail(diagnostic(kEvidenceLevels, child(e.pointer, "evidence_level")));
    std::string nested_base;
    Place at{e.pointer, "evidence_level"};
    if (direct.is_null() && !nested.is_null()) {
      nested_base = child(e.pointer, "verification");
      at.base = nested_base;
    }
    KIV_TRY_ASSIGN(auto level, read_text(direct.is_null() ? nested : direct, at));
    if (!level || *level == "none") return {};
    item.evidence_level = core::codec::enum_from_name<core::EvidenceLevel>(*level);
    if (!item.evidence_level) {
      item.evidence_level = core::EvidenceLevel::Unknown;
      catalog.warnings.push_back(e.pointer + ": unknown evidence level " + quoted_text(*level));
    }
    return {};
  }

  core::Status read_dependencies(const RecordEntry& e, const core::WorkItem& item) {
    KIV_TRY_ASSIGN(AliasValue deps, check_field_aliases(*e.value, "depends_on", "dependencies", e.pointer));
    if (deps.value->is_null()) return {};
    if (!deps.value->is_array()) return core::fail(diagnostic(kDependencies, deps.pointer()));
    std::string edge_field = spelled(e.pointer, deps.name);
    std::set<std::string> seen;
    for (size_t i = 0; i < deps.value->size(); ++i) {
      const Json& d = (*deps.value)[i];
      std::string pointer = child(deps.pointer(), i);
      std::string key;
      bool required = true;
      if (d.is_object()) {
        KIV_TRY_ASSIGN(auto id, alias_text(d, pointer, "id", "key"));
        if (!id) return core::fail(diagnostic(kDependencyIdentity, pointer));
        key = std::move(*id);
        KIV_TRY_ASSIGN(required, read_bool(member(d, "required"), Place{pointer, "required"}, true));
      } else if (d.is_null()) {
        return core::fail(diagnostic(kDependencyNull, pointer));
      } else if (d.is_string()) {
        key = d.get<std::string>();
      } else {
        return core::fail(diagnostic(kString, pointer));
      }
      if (!seen.insert(key).second)
        return core::fail(Error::source_conflict(e.pointer + ": duplicate dependency " + key));
      add_edge(item, "depends_on", core::EntityKind::WorkItem, key, required, child(edge_field, i));
    }
    return {};
  }

  core::Status read_evidence(const RecordEntry& e, const core::WorkItem& item) {
    const Json& list = member(*e.value, "evidence");
    if (list.is_null()) return {};
    std::string list_pointer = child(e.pointer, "evidence");
    if (!list.is_array()) return core::fail(diagnostic(kEvidence, list_pointer));
    std::set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& element = list[i];
      std::string pointer = child(list_pointer, i);
      const Json* locator_value = &element;
      if (element.is_object()) {
        KIV_TRY_ASSIGN(AliasValue a, check_field_aliases(element, "locator", "path", pointer));
        locator_value = a.value;
      }
      if (locator_value->is_null()) return core::fail(diagnostic(kEvidenceLocator, pointer));
      if (!locator_value->is_string()) return core::fail(diagnostic(kString, pointer));
      std::string locator = locator_value->get<std::string>();
      if (core::text::is_blank(locator)) return core::fail(diagnostic(kEvidenceLocator, pointer));
      if (!seen.insert(locator).second)
        return core::fail(Error::source_conflict(e.pointer + ": duplicate evidence locator " + locator));
      std::string summary(kEvidenceSummary);
      const Json& given = member(element, "summary");
      if (given.is_string())
        summary = given.get<std::string>();
      else if (!given.is_null())
        return core::fail(diagnostic(kString, child(pointer, "summary")));
      std::string key = item.meta.external_key + "/evidence/" + locator;
      KIV_TRY_ASSIGN(core::ProjectionMeta m, meta(core::EntityKind::Evidence, key, pointer));
      catalog.evidence.push_back(core::Evidence{.id = m.id,
                                                .project_id = context.source.project_id,
                                                .work_item_id = item.meta.id,
                                                .external_key = key,
                                                .evidence_type = "source_reference",
                                                .level = core::EvidenceLevel::Unknown,
                                                .summary = std::move(summary),
                                                .locator = locator,
                                                .scope = {item.meta.external_key},
                                                .source_ref = m.source_ref,
                                                .revision = 1});
    }
    return {};
  }

  core::Status read_work_item(const RecordEntry& e) {
    const Json& r = *e.value;
    const std::string& p = e.pointer;
    core::WorkItem item;
    KIV_TRY_ASSIGN(auto status, text_field(r, p, "status"));
    item.raw_status = status.value_or("");
    item.status = mapping::canonical_status_of(mapping, item.raw_status).value_or(core::WorkStatus::Unknown);
    if (item.status == core::WorkStatus::Unknown)
      catalog.warnings.push_back(p + "/status: unknown raw status " + quoted_text(item.raw_status) +
                                 "; no transition inferred");
    KIV_TRY_ASSIGN(item.meta, meta(core::EntityKind::WorkItem, e.key, p));
    KIV_TRY(read_evidence_level(e, item));
    KIV_TRY_ASSIGN(item.archived, read_bool(member(r, "archived"), Place{p, "archived"}, false));
    const Json& ordinary = member(r, "ordinary_completion");
    if (!ordinary.is_null()) {
      auto completion = core::codec::read<core::OrdinaryCompletion>(ordinary);
      if (!completion) return core::fail(diagnostic(kOrdinary, child(p, "ordinary_completion")));
      item.ordinary_completion = std::move(*completion);
    }
    KIV_TRY_ASSIGN(auto title, text_field(r, p, "title"));
    item.title = title.value_or(e.key);
    KIV_TRY_ASSIGN(item.kind, text_field(r, p, "kind"));
    KIV_TRY_ASSIGN(item.owner, text_field(r, p, "owner"));
    KIV_TRY_ASSIGN(AliasValue required, check_field_aliases(r, "required", "required_for_v1", p));
    KIV_TRY_ASSIGN(item.required, read_bool(*required.value, place_of(required), false));
    KIV_TRY_ASSIGN(item.priority, text_field(r, p, "priority"));
    KIV_TRY_ASSIGN(item.milestone, text_field(r, p, "milestone"));
    const Json& score = member(r, "score");
    if (!score.is_null()) {
      if (score.is_number_integer() &&
          (score.is_number_unsigned() ? score.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                      : true))
        item.score = score.get<int64_t>();
      else
        return core::fail(diagnostic(kInteger, child(p, "score")));
    }
    KIV_TRY_ASSIGN(auto summary, text_field(r, p, "summary"));
    item.summary = summary.value_or("");
    KIV_TRY_ASSIGN(auto next_action, text_field(r, p, "next_action"));
    item.next_action = next_action.value_or("");
    KIV_TRY_ASSIGN(item.blocker, text_field(r, p, "blocker"));
    KIV_TRY_ASSIGN(item.acceptance, read_string_list(member(r, "acceptance"), Place{p, "acceptance"}));
    KIV_TRY_ASSIGN(item.tags, read_string_list(member(r, "tags"), Place{p, "tags"}));
    KIV_TRY_ASSIGN(item.paths, alias_list(r, p, "paths", "deliverables"));
    KIV_TRY(read_dependencies(e, item));
    if (item.milestone)
      add_edge(item, "part_of", core::EntityKind::Plan, *item.milestone, true, spelled(p, "milestone"));
    KIV_TRY_ASSIGN(AliasValue goals, check_field_aliases(r, "goal", "goals", p));
    KIV_TRY_ASSIGN(std::vector<std::string> goal_keys, read_string_list(*goals.value, place_of(goals)));
    for (std::string& g : goal_keys)
      add_edge(item, "supports", core::EntityKind::Goal, std::move(g), true, spelled(p, goals.name));
    KIV_TRY(read_evidence(e, item));
    catalog.work_items.push_back(std::move(item));
    return {};
  }
};

}  // namespace

core::Result<std::string_view> text_of_screened(const locator::SourceSnapshot& snapshot) {
  if (auto bad = access::utf8_error(snapshot.bytes))
    return core::fail(Error::invalid_input("source must be UTF-8: " + *bad));
  return std::string_view(snapshot.bytes);
}

std::string AliasValue::pointer() const {
  return child(record_pointer, name);
}

Error ledger_diagnostic(std::string_view rule, std::string message, std::string_view repair,
                        std::string pointer) {
  core::SourceDiagnostic d;
  d.message = std::move(message);
  d.location.pointer = std::move(pointer);
  d.rule = std::string(rule);
  d.repair = std::string(repair);
  return Error::invalid_source(std::move(d));
}

std::string quoted_text(std::string_view text) {
  std::string out;
  core::json::append_quoted(out, text);
  return out;
}

Result<AliasValue> check_field_aliases(const Json& record, std::string_view first, std::string_view second,
                                       std::string_view record_pointer) {
  const Json& a = member(record, first);
  const Json& b = member(record, second);
  if (!a.is_null() && !b.is_null() && !core::json::json_equal(a, b))
    return core::fail(ledger_diagnostic("ledger.alias_conflict",
                                        "conflicting " + std::string(first) + " and " + std::string(second),
                                        kAliasRepair, child(record_pointer, first)));
  return AliasValue{
      .value = a.is_null() ? &b : &a, .name = a.is_null() ? second : first, .record_pointer = record_pointer};
}

Result<std::string> check_record_identity(const Json& record, std::string_view pointer,
                                          const std::optional<std::string>& map_key,
                                          std::string_view collection, std::set<std::string>& seen) {
  if (!record.is_object()) return core::fail(diagnostic(kRecord, std::string(pointer)));
  KIV_TRY_ASSIGN(AliasValue chosen, check_field_aliases(record, "external_key", "id", pointer));
  std::optional<std::string> identity;
  if (!chosen.value->is_null()) {
    if (!chosen.value->is_string()) return core::fail(diagnostic(kString, chosen.pointer()));
    identity = chosen.value->get<std::string>();
  } else if (map_key) {
    identity = *map_key;
  }
  if (!identity || core::text::is_blank(*identity))
    return core::fail(diagnostic(kIdentity, std::string(pointer)));
  if (map_key && *identity != *map_key)
    return core::fail(Error::source_conflict(std::string(pointer) + ": map key and entity key differ"));
  if (!seen.insert(*identity).second)
    return core::fail(Error::source_conflict("duplicate " + std::string(collection) + " key " + *identity));
  return std::move(*identity);
}

Result<std::vector<RecordEntry>> read_ledger_collection(const Json& document, std::string_view name) {
  const Json& collection = member(document, name);
  std::string pointer = "/" + escape_pointer_segment(name);
  std::vector<RecordEntry> entries;
  std::set<std::string> seen;
  if (collection.is_null()) return entries;
  if (collection.is_array()) {
    for (size_t i = 0; i < collection.size(); ++i) {
      std::string p = child(pointer, i);
      KIV_TRY_ASSIGN(std::string key, check_record_identity(collection[i], p, std::nullopt, name, seen));
      entries.push_back({std::move(key), std::move(p), &collection[i]});
    }
  } else if (collection.is_object()) {
    for (const auto& [map_key, value] : collection.items()) {
      std::string p = child(pointer, map_key);
      KIV_TRY_ASSIGN(std::string key, check_record_identity(value, p, map_key, name, seen));
      entries.push_back({std::move(key), std::move(p), &value});
    }
  } else {
    return core::fail(diagnostic(kCollection, pointer));
  }
  return entries;
}

core::Status screen_ledger_value(const Json& document) {
  if (auto category = DocumentSecretCheck().classify(document, 1))
    return core::fail(core::secrets::rejection_error(*category));
  return {};
}

Result<core::Catalog> validate_work_item_entries(const locator::SourceSnapshot& snapshot,
                                                 const projection::ProjectionContext& context,
                                                 const mapping::LedgerMapping& mapping,
                                                 const std::vector<RecordEntry>& entries) {
  Validation v{snapshot, context, mapping, {}};
  v.catalog.work_items.reserve(entries.size());
  for (const RecordEntry& e : entries) KIV_TRY(v.read_work_item(e));
  return std::move(v.catalog);
}

Result<core::Catalog> validate_ledger_document(const locator::SourceSnapshot& snapshot,
                                               const projection::ProjectionContext& context,
                                               const mapping::LedgerMapping& mapping, bool workstream_ledger,
                                               const Json& document) {
  KIV_TRY(locator::screen_snapshot(snapshot));
  return validate_screened_ledger_document(snapshot, context, mapping, workstream_ledger, document);
}

Result<core::Catalog> validate_screened_ledger_document(const locator::SourceSnapshot& snapshot,
                                                        const projection::ProjectionContext& context,
                                                        const mapping::LedgerMapping& mapping,
                                                        bool workstream_ledger, const Json& document) {
  if (snapshot.review)
    KIV_TRY(core::content_review::check_review_value(*snapshot.review, document));
  else
    KIV_TRY(screen_ledger_value(document));
  return validate_ledger_value(snapshot, context, mapping, workstream_ledger, document);
}

Result<core::Catalog> validate_ledger_value(const locator::SourceSnapshot& snapshot,
                                            const projection::ProjectionContext& context,
                                            const mapping::LedgerMapping& mapping, bool workstream_ledger,
                                            const Json& document) {
  // Without renames the document is read as it is, not copied.
  std::optional<Json> renamed;
  if (!mapping.field_map.empty()) {
    KIV_TRY_ASSIGN(renamed, mapping::map_work_items(mapping, document));
  }
  const Json& mapped = renamed ? *renamed : document;
  if (!workstream_ledger && mapped.is_object() && mapped.contains("workstreams"))
    return core::fail(Error::unsupported_op("workstream declarations require yaml-workstream-ledger-v1"));
  if (!mapped.is_object() ||
      (!mapped.contains("work_items") && !mapped.contains("milestones") && !mapped.contains("goals")))
    return core::fail(diagnostic(kRoot, ""));

  Validation v{snapshot, context, mapping, {}};
  KIV_TRY_ASSIGN(std::vector<RecordEntry> goals, read_ledger_collection(mapped, "goals"));
  for (const RecordEntry& e : goals) KIV_TRY(v.read_goal(e));
  KIV_TRY_ASSIGN(std::vector<RecordEntry> milestones, read_ledger_collection(mapped, "milestones"));
  for (const RecordEntry& e : milestones) KIV_TRY(v.read_milestone(e));
  KIV_TRY_ASSIGN(std::vector<RecordEntry> work, read_ledger_collection(mapped, "work_items"));
  v.catalog.work_items.reserve(work.size());
  for (const RecordEntry& e : work) KIV_TRY(v.read_work_item(e));
  if (workstream_ledger) {
    KIV_TRY_ASSIGN(v.catalog.workstream_projection,
                   read_workstream_definitions(mapped, context.source, v.catalog.work_items));
  }
  return std::move(v.catalog);
}

}  // namespace kiv::source::yaml_ledger
