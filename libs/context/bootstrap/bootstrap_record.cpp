/*
 * Turns a bootstrap into its hashed and serialized forms. `bootstrap_context_hash` feeds one
 * SHA-256 stream with a schema header, the request, the record and the rendered text, and a
 * binding decides which form of the record goes in. The plain form hashes the full record text;
 * the bound form hashes a reduced value together with the binding and the source descriptors. The
 * field layouts at the end define the serialized records the hash is built on, so changing a
 * layout can change hashes as well as output.
 */
#include "context/bootstrap/bootstrap_record.hpp"

#include <algorithm>

#include "core/codec/record_layout.hpp"

namespace kiv::context::bootstrap {

namespace {

// The lengths are given because the literals contain NUL bytes; without them the view would stop
// at the first one, after 16 characters here. The count is 16 + 1 + 10 + 1 = 28 and must be
// updated with the text.
constexpr std::string_view kPlainHeader{"kiv.bootstrap.v2\0o200k_base\0", 28};
constexpr std::string_view kWorkstreamHeader{"kiv.workstream_bootstrap.v1\0o200k_base\0", 39};

// The record value without what changes with every project revision.
core::Json workstream_hash_value(const Bootstrap& bootstrap) {
  // Works on a copy, so the record that is returned keeps its full source references. Edits to a
  // work item or a rule still count, as their other fields stay in.
  core::Json value = core::codec::to_json(bootstrap);
  value.erase("project_revision");
  // Guarded so that a record without work keeps the field just as the codec wrote it.
  if (bootstrap.work) value["work"]["source_ref"] = source_identity_value(bootstrap.work->source_ref);
  core::Json& rules = value["critical_rules"];
  // Relies on the serialized array having the same order as the vector, so that index i means the
  // same rule in both.
  for (size_t i = 0; i < bootstrap.critical_rules.size(); ++i)
    rules[i]["source_ref"] = source_identity_value(bootstrap.critical_rules[i].source_ref);
  // Revision and fingerprint are left out, while freshness stays: a source that turns stale
  // changes this value, but a new revision of it alone does not.
  core::Json sources = core::Json::array();
  for (const auto& source : bootstrap.source_revisions)
    sources.push_back(core::Json{{"freshness", core::codec::to_json(source.freshness)},
                                 {"id", source.id},
                                 {"locator", source.locator}});
  value["source_revisions"] = std::move(sources);
  return value;
}

}  // namespace

// The item's milestone becomes the row's `phase`; the other values keep their meaning.
BootstrapWorkRow work_row_from_item(const core::WorkItem& item) {
  return BootstrapWorkRow{.id = item.meta.id,
                          .external_key = item.meta.external_key,
                          .title = item.title,
                          .phase = item.milestone,
                          .status = item.status,
                          .raw_status = item.raw_status,
                          .next_action = item.next_action,
                          .blocker = item.blocker,
                          .revision = item.meta.revision,
                          .source_ref = item.meta.source_ref};
}

// Keeps only which source and where it is. Details such as the pointer into the source are dropped
// and so do not affect the bound hash.
core::Json source_identity_value(const core::SourceRef& ref) {
  return core::Json{{"locator", ref.locator}, {"source_id", ref.source_id}};
}

// Describes how each source in the set is set up, in the order of `active_sources`, so the order
// of insertion into the set has no influence. Ids without an active source are skipped.
core::Json collect_source_descriptors(const std::vector<values::SourceRecord>& active_sources,
                                      const std::vector<std::string>& source_set) {
  core::Json out = core::Json::array();
  for (const auto& source : active_sources) {
    if (std::find(source_set.begin(), source_set.end(), source.id) == source_set.end()) continue;
    out.push_back(core::Json{{"adapter", source.adapter},
                             {"config", source.config},
                             {"format", source.format},
                             {"id", source.id},
                             {"role", source.role}});
  }
  return out;
}

// The two headers differ, so a bound and a plain context start their hash input with different
// bytes.
void hash_schema_header(core::hash::Sha256Stream& stream) {
  stream.update(kWorkstreamHeader);
}
void hash_plain_schema_header(core::hash::Sha256Stream& stream) {
  stream.update(kPlainHeader);
}

std::string bootstrap_context_hash(const BootstrapRequest& request, const Bootstrap& bootstrap,
                                   const std::string& rendered_text,
                                   const std::optional<budget::WorkstreamBinding>& binding,
                                   const core::Json& descriptors) {
  // With a binding the record text goes unread, so an empty string saves the serialization.
  return bootstrap_context_hash(request, bootstrap, binding ? std::string() : core::codec::to_text(bootstrap),
                                rendered_text, binding, descriptors);
}

// Takes a record text the caller has already made. In the plain form it must equal
// `to_text(bootstrap)`, or the result differs from that of the overload above. The order of the
// updates is part of the hash.
std::string bootstrap_context_hash(const BootstrapRequest& request, const Bootstrap& bootstrap,
                                   std::string_view record_text, const std::string& rendered_text,
                                   const std::optional<budget::WorkstreamBinding>& binding,
                                   const core::Json& descriptors) {
  core::hash::Sha256Stream stream;
  if (binding) {
    hash_schema_header(stream);
    stream.update(core::codec::to_text(*binding));
    stream.update(core::json::compact(descriptors));
  } else {
    hash_plain_schema_header(stream);
  }
  // The request is hashed whole, token budget included, so the same context asked for under
  // another budget gets another hash.
  stream.update(core::codec::to_text(request));
  if (binding)
    stream.update(core::json::compact(workstream_hash_value(bootstrap)));
  else
    stream.update(record_text);
  stream.update(rendered_text);
  std::string fingerprint = stream.finish_fingerprint();
  // Drops the prefix up to the first colon: "x:ab12" gives "ab12". Without a colon, `npos + 1`
  // wraps to 0 and the whole string is returned.
  return fingerprint.substr(fingerprint.find(':') + 1);
}

}  // namespace kiv::context::bootstrap

namespace kiv::core::codec {

using namespace context::bootstrap;

// This form is both screened by `check_request` and hashed, so a new request field must be listed
// here to take part in either.
KIV_RECORD_LAYOUT(BootstrapRequest, .fields = {field<&R::work_item_key>(), field<&R::session_id, AsUlid>(),
                                               field<&R::agent_id>(), field<&R::token_budget>()});
KIV_RECORD_LAYOUT(BootstrapWorkRow,
                  .fields = {field<&R::id, AsUlid>(), field<&R::external_key>(), field<&R::title>(),
                             field<&R::phase>(), field<&R::status>(), field<&R::raw_status>(),
                             field<&R::next_action>(), field<&R::blocker>(), field<&R::revision>(),
                             field<&R::source_ref>()});
KIV_RECORD_LAYOUT(BootstrapGap, .fields = {field<&R::code>(), field<&R::reference>(), field<&R::reason>()});
// `workstream_hash_value` reaches into this form by key, so renaming the project revision, work,
// critical rules or source revisions has to be matched there.
KIV_RECORD_LAYOUT(Bootstrap,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_key>(),
                             field<&R::project_name>(), field<&R::project_revision>(),
                             field<&R::branch_id, AsUlid>(), field<&R::work>(), field<&R::selection_basis>(),
                             field<&R::session>(), field<&R::checkpoint>(), field<&R::checkpoint_origin>(),
                             field<&R::executions>(), field<&R::critical_rules>(),
                             field<&R::source_revisions>(), field<&R::gaps>(), field<&R::complete>(),
                             field<&R::execution_context_complete>()});
// The workstream identity is left out entirely when there is no binding. The token estimate sits
// beside the hash and is not an input to it.
KIV_RECORD_LAYOUT(BootstrapContext,
                  .fields = {field<&R::level>(), field<&R::workstream_identity>().omit_when_absent(),
                             field<&R::context>(), field<&R::rendered_context>(), field<&R::context_hash>(),
                             field<&R::token_estimate>(), field<&R::token_budget>(), field<&R::tokenizer>(),
                             field<&R::token_scope>()});

}  // namespace kiv::core::codec
