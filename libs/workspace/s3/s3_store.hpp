// The object store of the "s3" backend: every operation one signed HTTP
// request (a listing one per page) to an S3-compatible service, addressed
// path-style or virtual-hosted. Keys are relative to the configured prefix.
// Conditional writes use If-None-Match / If-Match, so two machines never both
// commit one manifest; Alibaba Cloud OSS, recognised by its endpoint domain,
// has only a create-only header and cannot compare and swap.
//
// No message carries a credential, a signature or a header value: a refusal
// quotes the first line of the reply, and a reply that echoes the request's
// signature, token or secret has them blanked out first.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "workspace/backend/object_store.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/credentials/workspace_credentials.hpp"
#include "workspace/s3/http_transport.hpp"
#include "workspace/sigv4/signing.hpp"

namespace kiv::workspace::s3 {

// The endpoint domain of Alibaba Cloud OSS, with its leading dot.
inline constexpr std::string_view kOssDomainSuffix = ".aliyuncs.com";
inline constexpr std::string_view kUserAgent = "kiv/0.5.1";

struct S3Response {
  uint16_t status = 0;
  std::string body;
  // The "etag" header as received, quotes kept; absent when missing or not visible ASCII.
  std::optional<std::string> etag;
  std::optional<uint64_t> content_length;
};

class S3Store final : public backend::WorkspaceStore {
 public:
  S3Store(config::StoreConfig config, credentials::Credentials credentials,
          std::unique_ptr<HttpTransport> transport, core::Clock clock);

  std::string describe() const override;
  bool supports_compare_and_swap() const override { return !is_oss(); }
  uint64_t request_count() const override { return requests_.load(); }
  core::Result<std::optional<backend::ObjectHead>> head(std::string_view key) override;
  core::Result<std::optional<backend::StoredObject>> get(std::string_view key) override;
  core::Result<backend::PutOutcome> put(std::string_view key, std::string_view body,
                                        const backend::PutMode& mode) override;
  core::Result<std::vector<backend::ListedObject>> list(std::string_view prefix) override;
  core::Result<bool> delete_object(std::string_view key) override;

  // One signed request; the status is the caller's to judge. Counts before anything can fail.
  core::Result<S3Response> send_request(std::string_view method, std::string_view path,
                                        std::string_view query, std::string_view body,
                                        const sigv4::HeaderList& extra_headers);
  // "/{bucket}/{prefix}/{key}" (bucket only path-style), each segment encoded whole.
  std::string object_path(std::string_view key) const;
  core::Result<backend::PutOutcome> put_object(std::string_view key, std::string_view bytes, bool create_only,
                                               const std::optional<std::string>& expected_etag);
  core::Result<std::vector<backend::ListedObject>> list_objects(std::string_view prefix);

 private:
  bool is_oss() const;

  config::StoreConfig config_;
  credentials::Credentials credentials_;
  std::unique_ptr<HttpTransport> transport_;
  core::Clock clock_;
  std::string authority_;
  std::string scheme_;
  std::string request_host_;
  bool virtual_hosted_ = false;
  std::atomic<uint64_t> requests_{0};
};

// Refuses empty keys with InvalidInput "the {authority} store needs credentials; ...".
// Without a transport, libcurl's, loaded on the first request.
core::Result<std::unique_ptr<S3Store>> new_client(config::StoreConfig config,
                                                  credentials::Credentials credentials,
                                                  std::unique_ptr<HttpTransport> transport = nullptr,
                                                  core::Clock clock = core::system_clock());

// What a refusal's body says, at most 200 characters: the "{Code}: {Message}"
// of an S3 error document, else its first non-blank line, trimmed.
std::string body_summary(std::string_view body);

}  // namespace kiv::workspace::s3
