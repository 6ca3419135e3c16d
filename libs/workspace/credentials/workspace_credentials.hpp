// The S3 store's access key pair, kept per machine in
// `.kiv/workspace-credentials.json` (never in the portable configuration) or
// in three environment variables. The file holds the values in clear, so it
// and its temporary file are created owner-only (0600). Nothing here prints,
// returns or logs a credential value; the status reports presence only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::workspace::credentials {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  // Sent with every request when present and not empty.
  std::optional<std::string> session_token;

  bool usable() const { return !access_key.empty() && !secret_key.empty(); }
};

struct CredentialStatus {
  std::string path;
  // The file exists, whatever it holds.
  bool present = false;
  // It holds credentials with both keys non-empty.
  bool complete = false;
  bool access_key = false;
  bool secret_key = false;
  bool session_token = false;
  // The permission bits as octal text ("0600").
  std::optional<std::string> mode;
};

// Refuses empty keys; writes a temporary file created 0600, flushes it and
// renames it over the file, so a reader sees the old file or the new one.
core::Status store(const std::filesystem::path& file, const Credentials& credentials);
core::Result<CredentialStatus> status(const std::filesystem::path& file);
// True when a file was removed.
core::Result<bool> clear(const std::filesystem::path& file);
// None without a file; InvalidInput "workspace credentials {path}: {reason}" for content that is not the
// form.
core::Result<std::optional<Credentials>> load(const std::filesystem::path& file);
// The credentials of an S3 store: the file's pair when both of its keys are
// set, otherwise KIV_WORKSPACE_ACCESS_KEY, KIV_WORKSPACE_SECRET_KEY and
// KIV_WORKSPACE_SESSION_TOKEN; the two sources are never mixed.
core::Result<Credentials> resolve(const std::filesystem::path& file);

// The temporary file a store writes first.
std::filesystem::path temporary_path(const std::filesystem::path& file);

}  // namespace kiv::workspace::credentials

namespace kiv::core::codec {
KIV_RECORD(workspace::credentials::Credentials);
KIV_RECORD(workspace::credentials::CredentialStatus);
}  // namespace kiv::core::codec
