/*
 * Sends a local file to the store under a write-once key, and copies the files of other hosts from
 * the store into a local folder. A push checks the name, reads the file and screens it for secrets
 * before it writes; a pull lists and filters the keys, fetches the bodies in parallel and writes
 * them to disk one by one. Both note an ETag per key in context.state.handoffs, by which a later
 * pull skips what it has read.
 */
#include "workspace/exchange/handoffs.hpp"

#include <fmt/format.h>

#include <set>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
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

// Text that does not parse, a value that is no object and a summary that is no string all give
// none, not an error, so a file that is not JSON can still be pulled.
std::optional<std::string> summary_of(std::string_view bytes) {
  auto value = core::json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto found = value->find("summary");
  if (found == value->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// `path` relative to `root` when it lies at or below it lexically ("." for the root itself).
std::optional<std::string> path_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Works on the spelling alone and follows no links: /p/a/../b under /p gives b, while /q under
  // /p gives ../q and is refused. The prefix test includes the slash so that a name such as
  // ..notes stays allowed.
  const std::string relative =
      path.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
  if (relative.empty() || relative == ".." || relative.starts_with("../")) return std::nullopt;
  return relative;
}

// The hand-off's file, its folders prepared as pull prepares tracked files:
// inside the project every level from the root is checked for links.
core::Result<std::filesystem::path> handoff_destination(const state::ExchangeContext& context,
                                                        const std::filesystem::path& directory,
                                                        const PullItem& item) {
  const std::string below = item.host + "/" + item.name;
  // The root itself, a folder outside it and one that is no workspace path fall through: that
  // folder is created as given, and only host/name below it is prepared level by level.
  if (std::optional<std::string> inside = path_inside(directory, context.root); inside && *inside != ".")
    if (path_rules::is_workspace_path(*inside))
      return backend::prepare_destination_path(context.root, *inside + "/" + below);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return core::fail(platform::io_error(directory.native(), ec.value()));
  return backend::prepare_destination_path(directory, below);
}

// The hand-off file as a path below the root, resolved as a tracked path is,
// so that no link on the way and no file outside the project is ever sent.
core::Result<std::filesystem::path> handoff_source(const state::ExchangeContext& context,
                                                   const std::filesystem::path& file) {
  std::optional<std::string> relative = path_inside(file, context.root);
  if (!relative) {
    // The root may be spelled through a link the file's path does not use.
    std::error_code file_error, root_error;
    // weakly_canonical resolves links yet accepts a path whose tail does not exist. With the root
    // given as /link, pointing to /data/p, the file /data/p/x first gives ../data/p/x and is
    // refused; once both are resolved it becomes x.
    const auto canonical_file = std::filesystem::weakly_canonical(file, file_error);
    const auto canonical_root = std::filesystem::weakly_canonical(context.root, root_error);
    if (!file_error && !root_error) relative = path_inside(canonical_file, canonical_root);
  }
  if (!relative || *relative == ".")
    return core::fail(core::Error::rule_violation(
        fmt::format("handoff file {} is outside the project root {}; only files inside the project are sent",
                    file.string(), context.root.string())));
  return backend::resolve_tracked_path(context.root, *relative);
}

// A listed hand-off that no machine can take: a host or name no file may
// carry, or more bytes than an object may hold.
core::Status check_pull_item(const PullItem& item, uint64_t size) {
  KIV_TRY(path_rules::check_workspace_name(item.host));
  KIV_TRY(path_rules::check_workspace_name(item.name));
  // A body of exactly the limit passes. Pull calls this with the listed size before fetching and
  // with the real size after.
  if (size > backend::kMaxObjectBytes)
    return core::fail(core::Error::invalid_input(fmt::format(
        "workspace handoff {} is {} bytes; maximum is {}", item.key, size, backend::kMaxObjectBytes)));
  return {};
}

}  // namespace

// The first push of a name reports idempotent_replay false, the same bytes pushed again report
// true, and other bytes under that name end in a conflict.
core::Result<HandoffPushReport> push_handoff(state::ExchangeContext& context,
                                             const std::filesystem::path& file, std::string_view name) {
  KIV_TRY(path_rules::check_workspace_name(name));
  KIV_TRY_ASSIGN(const std::filesystem::path source, handoff_source(context, file));
  KIV_TRY_ASSIGN(std::string bytes, backend::read_tracked_file(source));
  // Has to stay ahead of the put: a write-once object cannot be replaced by a later push.
  KIV_TRY(core::secrets::reject_secret_text(bytes));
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
  // The key was taken, so its content is read back and compared by digest. This lets a push be
  // repeated after a run that stored the object but ended before saving its state.
  KIV_TRY_ASSIGN(std::optional<std::string> stored, context.store->get_bytes(key));
  if (stored && sigv4::payload_hash(*stored) == digest) return HandoffPushReport{key, digest, true};
  return core::fail(
      core::Error::workspace_conflict(fmt::format("handoff {} already holds different content; handoffs are "
                                                  "write-once, so publish this one under another name",
                                                  key)));
}

core::Result<HandoffPull> pull_handoffs(state::ExchangeContext& context,
                                        const std::filesystem::path& directory) {
  KIV_TRY_ASSIGN(std::vector<backend::ListedObject> listed,
                 context.store->list(handoffs_prefix(context.project_key)));
  HandoffPull pull;
  std::vector<PullItem> items;
  for (backend::ListedObject& object : listed) {
    auto parsed = parse_handoff_key(context.project_key, object.key);
    // Push names every object "{name}.json"; anything else there is no hand-off.
    if (!parsed || parsed->first == context.host || !parsed->second.ends_with(".json")) continue;
    auto known = context.state.handoffs.find(object.key);
    // A known key with another ETag is not skipped: the object has changed, so it is fetched and
    // written again.
    if (known != context.state.handoffs.end() && known->second.etag == object.etag) continue;
    PullItem item{std::move(object.key), std::move(object.etag), std::move(parsed->first),
                  std::move(parsed->second)};
    if (core::Status fit = check_pull_item(item, object.size); !fit) {
      pull.failures.push_back(store_warning(item.key, fit.error()));
      continue;
    }
    items.push_back(std::move(item));
  }
  // fetch_handoffs
  KIV_TRY_ASSIGN(auto fetched, backend::parallel_map(items, context.concurrency, [&](const PullItem& item) {
                   return context.store->get_bytes(item.key);
                 }));
  const int64_t now = state::now_seconds();
  std::set<std::filesystem::path> swept;
  for (size_t i = 0; i < items.size(); ++i) {
    const PullItem& item = items[i];
    // Stopping here, or at an error below, returns without save_state: files already written stay,
    // but the saved state does not know them and a later run takes them again.
    KIV_TRY(check_cancel(context));
    if (!fetched[i]) continue;
    const std::string& bytes = *fetched[i];
    // The listing's size may be older than the object.
    if (core::Status fit = check_pull_item(item, bytes.size()); !fit) {
      pull.failures.push_back(store_warning(item.key, fit.error()));
      continue;
    }
    KIV_TRY_ASSIGN(std::filesystem::path target, handoff_destination(context, directory, item));
    // What a killed pull left staged there goes before anything new is.
    if (swept.insert(target.parent_path()).second) backend::remove_stale_staged_in(target.parent_path());
    KIV_TRY(backend::write_file_atomically(target, bytes));
    const std::string digest = sigv4::payload_hash(bytes);
    // Recorded only once the file is in place. The ETag is the listing's: if the object changed
    // between listing and fetch, the next listing shows another one and the object is taken again.
    context.state.handoffs[item.key] =
        state::HandoffState{.sha256 = digest, .etag = item.etag, .pulled_at = now};
    pull.handoffs.push_back({item.key, target.string(), digest, summary_of(bytes)});
  }
  KIV_TRY(state::save_state(context));
  return pull;
}

}  // namespace kiv::workspace::exchange
