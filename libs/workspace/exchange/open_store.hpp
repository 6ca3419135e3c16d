// The one store a workspace command uses, made from its configuration: the
// shared folder of a "local" backend (created when missing), or the
// S3-compatible service of an "s3" backend with this machine's credentials.
#pragma once

#include <memory>

#include "core/errors.hpp"
#include "workspace/backend/object_store.hpp"
#include "workspace/config/workspace_config.hpp"

namespace kiv::workspace::exchange {

// Backend names compare exactly: anything but "s3" and "local" is InvalidInput
// "workspace store.backend must be s3 or local, not {backend}". Credentials come
// from the credentials file first, the environment only without a usable file.
core::Result<std::unique_ptr<backend::WorkspaceStore>> open_store(const config::WorkspaceConfig& config);

}  // namespace kiv::workspace::exchange
