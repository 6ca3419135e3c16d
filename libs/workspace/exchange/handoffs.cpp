#include "workspace/exchange/handoffs.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "platform/system_error.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/path_rules/path_rules.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::core::codec {

using workspace::exchange::HandoffPushReport;
using workspace::exchange::InboundHandoff;

KIV_RECORD_LAYOUT(HandoffPushReport,
                  .fields = {field<&R::key>(), field<&R::sha256>(), field<&R::idempotent_replay>()});
KIV_RECORD_LAYOUT(InboundHandoff, .fields = {field<&R::key>(), field<&R::path>(), field<&R::sha256>(),
                                             field<&R::summary>().omit_when_absent()});

}  // namespace kiv::core::codec

namespace kiv::workspace::exchange {
namespace {

struct PullItem {
  std::string key;
  std::string etag;
  std::string host;
  std::string name;
};

std::optional<std::string> summary_of(std::string_view bytes) {
  auto value = core::json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto found = value->find("summary");
  if (found == value->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The hand-off's file, its folders prepared as pull prepares tracked files:
// inside the project every level from the root is checked for links.
core::Result<std::filesystem::path> handoff_destination(const state::ExchangeContext& context,
                                                        const std::filesystem::path& directory,
                                                        const PullItem& item) {
  const std::string below = item.host + "/" + item.name;
  std::filesystem::path relative =
      directory.lexically_normal().lexically_relative(context.root.lexically_normal());
  std::string inside = relative.generic_string();
  if (!relative.empty() && inside != "." && !inside.starts_with("../") && inside != ".." &&
      path_rules::is_workspace_path(inside))
    return backend::prepare_destination_path(context.root, inside + "/" + below);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return core::fail(platform::io_error(directory.native(), ec.value()));
  return backend::prepare_destination_path(directory, below);
}

}  // namespace

core::Result<HandoffPushReport> push_handoff(state::ExchangeContext& context,
                                             const std::filesystem::path& file, std::string_view name) {
  KIV_TRY(path_rules::check_workspace_name(name));
  KIV_TRY_ASSIGN(std::string bytes, backend::read_tracked_file(file));
  const std::string digest = sigv4::payload_hash(bytes);
  const std::string key = handoff_key(context.project_key, context.host, name);
  KIV_TRY_ASSIGN(backend::PutOutcome outcome,
                 context.store->put(key, bytes, backend::PutMode::create_only()));
  if (outcome.written) {
    context.state.handoffs[key] =
        state::HandoffState{.sha256 = digest, .etag = outcome.etag, .pushed_at = state::now_seconds()};
    KIV_TRY(state::save_state(context));
    return HandoffPushReport{key, digest, false};
  }
  KIV_TRY_ASSIGN(std::optional<std::string> stored, context.store->get_bytes(key));
  if (stored && sigv4::payload_hash(*stored) == digest) return HandoffPushReport{key, digest, true};
  return core::fail(
      core::Error::workspace_conflict(fmt::format("handoff {} already holds different content; handoffs are "
                                                  "write-once, so publish this one under another name",
                                                  key)));
}

core::Result<std::vector<InboundHandoff>> pull_handoffs(state::ExchangeContext& context,
                                                        const std::filesystem::path& directory) {
  KIV_TRY_ASSIGN(std::vector<backend::ListedObject> listed,
                 context.store->list(handoffs_prefix(context.project_key)));
  std::vector<PullItem> items;
  for (backend::ListedObject& object : listed) {
    auto parsed = parse_handoff_key(context.project_key, object.key);
    if (!parsed || parsed->first == context.host) continue;
    auto known = context.state.handoffs.find(object.key);
    if (known != context.state.handoffs.end() && known->second.etag == object.etag) continue;
    items.push_back(
        {std::move(object.key), std::move(object.etag), std::move(parsed->first), std::move(parsed->second)});
  }
  // fetch_handoffs
  KIV_TRY_ASSIGN(auto fetched, backend::parallel_map(items, context.concurrency, [&](const PullItem& item) {
                   return context.store->get_bytes(item.key);
                 }));
  std::vector<InboundHandoff> inbound;
  const int64_t now = state::now_seconds();
  for (size_t i = 0; i < items.size(); ++i) {
    const PullItem& item = items[i];
    KIV_TRY(check_cancel(context));
    if (!fetched[i]) continue;
    const std::string& bytes = *fetched[i];
    if (bytes.size() > backend::kMaxObjectBytes)
      return core::fail(
          core::Error::invalid_input(fmt::format("workspace handoff {} is {} bytes; maximum is {}", item.key,
                                                 bytes.size(), backend::kMaxObjectBytes)));
    KIV_TRY(path_rules::check_workspace_name(item.host));
    KIV_TRY(path_rules::check_workspace_name(item.name));
    KIV_TRY_ASSIGN(std::filesystem::path target, handoff_destination(context, directory, item));
    KIV_TRY(backend::write_file_atomically(target, bytes));
    const std::string digest = sigv4::payload_hash(bytes);
    context.state.handoffs[item.key] =
        state::HandoffState{.sha256 = digest, .etag = item.etag, .pulled_at = now};
    inbound.push_back({item.key, target.string(), digest, summary_of(bytes)});
  }
  KIV_TRY(state::save_state(context));
  return inbound;
}

}  // namespace kiv::workspace::exchange
