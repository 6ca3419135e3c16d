/*
 * Turns the store section of a workspace configuration into a ready store object, choosing the
 * kind by backend name. Settings that cannot work come back as errors, so a caller holds either a
 * usable store or the reason there is none.
 */
#include "workspace/exchange/open_store.hpp"

#include <fmt/format.h>

#include "platform/system_error.hpp"
#include "workspace/backend/local_store.hpp"
#include "workspace/credentials/workspace_credentials.hpp"
#include "workspace/s3/s3_store.hpp"

namespace kiv::workspace::exchange {

core::Result<std::unique_ptr<backend::WorkspaceStore>> open_store(const config::WorkspaceConfig& config) {
  const config::StoreConfig& store = config.store;
  if (store.backend == "local") {
    if (!store.path) return core::fail(core::Error::invalid_input("a local workspace needs store.path"));
    std::error_code ec;
    // A folder that already exists is no error, so the same store can be opened again.
    std::filesystem::create_directories(*store.path, ec);
    if (ec) return core::fail(platform::io_error(store.path->native(), ec.value()));
    return std::unique_ptr<backend::WorkspaceStore>(
        std::make_unique<backend::LocalDirectoryStore>(*store.path));
  }
  if (store.backend != "s3")
    return core::fail(core::Error::invalid_input(
        fmt::format("workspace store.backend must be s3 or local, not {}", store.backend)));
  // Credentials are looked up on this path alone; a local workspace opens without them.
  KIV_TRY_ASSIGN(credentials::Credentials found, credentials::resolve(config.credentials_path));
  KIV_TRY_ASSIGN(std::unique_ptr<s3::S3Store> client, s3::new_client(store, std::move(found)));
  return std::unique_ptr<backend::WorkspaceStore>(std::move(client));
}

}  // namespace kiv::workspace::exchange
