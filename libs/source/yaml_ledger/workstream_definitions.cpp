/*
 * Turns the workstreams section into a workstream catalog and then gives each work item record its
 * owner by looking up the key it names. The catalog is built and validated first, because the
 * owner lookup trusts its keys to be settled. The parsed work items supply the ids and the
 * document's raw records supply the workstream names; the two are joined by external key. A last
 * check compares the finished ownership with the full list of item ids.
 */
#include "source/yaml_ledger/workstream_definitions.hpp"

#include <map>

#include "core/codec/record.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "source/yaml_ledger/ledger_validation.hpp"

namespace kiv::source::yaml_ledger {

namespace ws = core::workstream;

core::Result<ws::WorkstreamProjection> read_workstream_definitions(
    const core::Json& document, const projection::SourceRecord& source,
    const std::vector<core::WorkItem>& work_items) {
  // The contains test has to come first, since the const index operator cannot insert a missing
  // key. A document without the section is read as null and meets the same codec check as a
  // malformed section.
  auto section =
      document.is_object() && document.contains("workstreams") ? document["workstreams"] : core::Json();
  auto definitions = core::codec::read<ws::Definitions>(section);
  if (!definitions)
    return core::fail(ledger_diagnostic("workstreams.catalog",
                                        "workstream definitions do not match the versioned schema",
                                        "Supply version, definitions and optional legacy_default; each "
                                        "definition needs a stable ID, key, title, "
                                        "state, authority_version, goal_keys and acceptance_contracts.",
                                        "/workstreams"));

  ws::WorkstreamProjection projection;
  projection.catalog = {.version = definitions->version,
                        .project_id = source.project_id,
                        .legacy_default = definitions->legacy_default};
  // The strings and lists are moved out, so definitions must not be read after this loop.
  for (ws::Definition& d : definitions->definitions)
    projection.catalog.workstreams.push_back({.id = std::move(d.id),
                                              .project_id = source.project_id,
                                              .external_key = std::move(d.external_key),
                                              .title = std::move(d.title),
                                              .state = d.state,
                                              .authority_version = d.authority_version,
                                              .goal_keys = std::move(d.goal_keys),
                                              .acceptance_contracts = std::move(d.acceptance_contracts)});
  KIV_TRY(ws::validate_workstream_catalog(projection.catalog));

  // The map points into projection.catalog.workstreams, so that vector must not grow or be moved
  // until the last owner is looked up.
  std::map<std::string, const ws::Workstream*, std::less<>> by_key;
  for (const ws::Workstream& w : projection.catalog.workstreams) by_key.emplace(w.external_key, &w);
  std::map<std::string, std::string, std::less<>> work_ids;
  std::vector<std::string> declared;
  for (const core::WorkItem& item : work_items) {
    work_ids.emplace(item.meta.external_key, item.meta.id);
    declared.push_back(item.meta.id);
  }

  KIV_TRY_ASSIGN(std::vector<RecordEntry> records, read_ledger_collection(document, "work_items"));
  for (const RecordEntry& e : records) {
    const core::Json* named =
        e.value->is_object() && e.value->contains("workstream") ? &(*e.value)["workstream"] : nullptr;
    // A missing name, a name that is not a string and an undeclared key all end up as
    // by_key.end(), so they share one diagnostic.
    auto owner =
        named && named->is_string() ? by_key.find(named->get_ref<const std::string&>()) : by_key.end();
    if (owner == by_key.end())
      return core::fail(ledger_diagnostic(
          "workstreams.ownership", "work needs exactly one declared workstream key",
          "Set workstream to the external_key of a definition in this ledger.", e.pointer + "/workstream"));
    // Works only while read_ledger_collection settles the same key that the item was validated
    // under; a mismatch is reported as a conflict, not skipped.
    auto id = work_ids.find(e.key);
    if (id == work_ids.end()) return core::fail(core::Error::source_conflict("missing parsed work identity"));
    projection.ownership.push_back(
        {.workstream_id = owner->second->id, .project_id = source.project_id, .work_item_id = id->second});
  }
  KIV_TRY(ws::validate_workstream_ownership(projection.catalog, declared, projection.ownership));
  return projection;
}

}  // namespace kiv::source::yaml_ledger
