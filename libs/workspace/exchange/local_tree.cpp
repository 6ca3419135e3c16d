/*
 * Resolves, reads and hashes tracked files, one at a time or spread over the worker pool, and
 * looks up the digest last recorded for a path. An absent file comes back as an empty optional,
 * while a path that cannot be resolved or read is an error.
 */
#include "workspace/exchange/local_tree.hpp"

#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::workspace::exchange {

core::Result<std::optional<LocalFile>> read_local_file(const state::ExchangeContext& context,
                                                       const std::string& path, bool keep_bytes) {
  KIV_TRY_ASSIGN(std::filesystem::path file, backend::resolve_tracked_path(context.root, path));
  KIV_TRY_ASSIGN(std::optional<std::string> bytes, backend::read_tracked_file_if_present(file));
  if (!bytes) return std::optional<LocalFile>{};
  LocalFile local{.sha256 = sigv4::payload_hash(*bytes)};
  // The digest is taken first because this move empties the buffer. Without keep_bytes the
  // contents are dropped here, so a large tree costs only its digests.
  if (keep_bytes) local.bytes = std::move(*bytes);
  return std::optional<LocalFile>(std::move(local));
}

core::Result<std::vector<std::optional<LocalFile>>> read_local_files(const state::ExchangeContext& context,
                                                                     const std::vector<std::string>& paths,
                                                                     bool keep_bytes) {
  return backend::parallel_map(paths, context.concurrency, [&](const std::string& path) {
    // Runs on several workers at once; the context they share is only read.
    return read_local_file(context, path, keep_bytes);
  });
}

std::optional<std::string> base_of(const state::ExchangeContext& context, const std::string& path) {
  auto found = context.state.files.find(path);
  if (found == context.state.files.end() || found->second.base_sha.empty()) return std::nullopt;
  return found->second.base_sha;
}

}  // namespace kiv::workspace::exchange
