// HTTP through libcurl, which is opened with dlopen on the first request and
// never linked: `kiv` starts once per command, and loading and initialising
// libcurl costs tens to hundreds of milliseconds that a command without an S3
// store should not pay.
//
// Per request: 60 s in total, no redirects (a redirect would carry the signed
// headers to another place), HEAD without a body, an explicit Content-Length,
// no "Expect: 100-continue", the reply body capped at 64 MiB, TLS verified
// against the system's CA bundle. Easy handles are pooled, so each worker
// thread holds one at a time, and they share one connection cache.
#pragma once

#include <memory>

#include "workspace/s3/http_transport.hpp"

namespace kiv::workspace::s3 {

// Loads nothing until the first send.
std::unique_ptr<HttpTransport> curl_transport();

}  // namespace kiv::workspace::s3
