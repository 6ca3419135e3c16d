/*
 * Turns object operations into signed HTTP requests and maps status codes back to results. The
 * operations build a path and hand it to send_request, which reads the clock, signs, sends and
 * scrubs; judging the status is left to them. put and list are thin fronts for put_object and
 * list_objects, and the latter loops over pages until the service reports no more. Refusal texts
 * are built through body_summary from replies that send_request has already scrubbed, so that
 * order has to stay. The one field these methods write is the atomic request counter.
 */
#include "workspace/s3/s3_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/text.hpp"
#include "workspace/s3/curl_transport.hpp"
#include "workspace/s3/listing_xml.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::workspace::s3 {
namespace {

using backend::ListedObject;
using backend::ObjectHead;
using backend::PutOutcome;
using backend::StoredObject;

constexpr size_t kSummaryCharacters = 200;

std::optional<std::string_view> header_value(const HttpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers)
    if (core::text::equal_ignoring_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Empty text fails too, so an empty ETag counts as absent. Bytes from 0x80 up fail whether char is
// signed (negative, below 0x20) or unsigned (above 0x7E).
bool is_visible_ascii(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Decimal with an optional leading "+"; nullopt when not a number or too large.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. At value
    // 1844674407370955161 a digit 5 passes and gives UINT64_MAX; a digit 6 lowers the bound by one
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A value that would end the header line or the request is refused before it is sent.
bool is_sendable_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void blank_out(std::string& body, std::string_view secret) {
  // An empty string is found at every position, so without this the loop would insert placeholders
  // without end.
  if (secret.empty()) return;
  for (size_t at = body.find(secret); at != std::string::npos; at = body.find(secret, at))
    body.replace(at, secret.size(), "[hidden]");
}

core::Error refused(std::string_view method, std::string_view key, const S3Response& response) {
  return core::Error::source_unavailable(fmt::format("workspace store refused {} {}: HTTP {} {}", method, key,
                                                     response.status, body_summary(response.body)));
}

core::Error no_etag(std::string_view key) {
  return core::Error::source_unavailable(fmt::format(
      "workspace store returned no ETag for {}; without one a commit cannot tell its own write from "
      "a peer's",
      key));
}

// "YYYYMMDDTHHMMSSZ" of the clock's reading.
core::Result<std::string> request_time(const core::Clock& clock) {
  KIV_TRY_ASSIGN(int64_t millis, clock());
  // Must come before the division: -500 / 1000 truncates to 0 and would pass as the first second
  // of 1970.
  if (millis < 0) return core::fail(core::Error::invalid_input("the system clock reads a time before 1970"));
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  if (!::gmtime_r(&seconds, &utc))
    return core::fail(core::Error::invalid_input("the system clock is out of range"));
  // tm_year counts from 1900 and tm_mon from 0: 1706745599000 ms gives 124 and 0, printed as
  // 20240131T235959Z.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

namespace {

// The first kSummaryCharacters characters of a line.
std::string first_characters(std::string_view line) {
  size_t pos = 0;
  for (size_t characters = 0; pos < line.size() && characters < kSummaryCharacters; ++characters) {
    size_t length = 1;
    core::text::decode_utf8(line, pos, &length);
    pos += length;
  }
  return std::string(line.substr(0, pos));
}

// "{Code}: {Message}" of an <Error> document, either alone when the other is
// missing; none when the body holds no such element. Its first line is only
// the XML declaration.
std::optional<std::string> error_document_summary(std::string_view text) {
  auto error = find_element(text, "Error");
  if (!error) return std::nullopt;
  // Code and Message are looked up inside the Error element, so the same names elsewhere in the
  // body are ignored.
  const std::string_view inner = text.substr(error->text_begin, error->text_end - error->text_begin);
  auto part = [&](std::string_view name) {
    auto found = element_text(inner, name);
    return found ? std::string(core::text::trim(xml_unescape(*found))) : std::string();
  };
  const std::string code = part("Code");
  const std::string message = part("Message");
  if (code.empty() && message.empty()) return std::nullopt;
  // One of the two is empty here, so joining them yields the other without a stray ": ".
  if (code.empty() || message.empty()) return code + message;
  return code + ": " + message;
}

}  // namespace

// Cleans the body to UTF-8 first, since both routes below cut it by characters.
std::string body_summary(std::string_view body) {
  std::string text = core::text::lossy_utf8(body);
  if (auto summary = error_document_summary(text)) {
    // One line, however the document was laid out.
    for (char& c : *summary)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return first_characters(*summary);
  }
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = core::text::trim(rest.substr(0, nl));
    if (!line.empty()) return first_characters(line);
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
}

// The derived fields read config_, not the parameter, which has been moved from by then. This
// relies on config_ being declared before them in the class.
S3Store::S3Store(config::StoreConfig config, credentials::Credentials credentials,
                 std::unique_ptr<HttpTransport> transport, core::Clock clock)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      authority_(config_.endpoint_authority()),
      request_host_(config_.request_host()),
      virtual_hosted_(config_.uses_virtual_hosted()) {
  size_t scheme = config_.endpoint.find("://");
  scheme_ = scheme == std::string::npos ? "https" : config_.endpoint.substr(0, scheme);
}

// Decides both the create-only header and whether compare and swap is offered. The suffix's dot
// keeps a host such as "myaliyuncs.com" from matching.
bool S3Store::is_oss() const {
  return authority_.ends_with(kOssDomainSuffix);
}

std::string S3Store::describe() const {
  return fmt::format("s3 {}", authority_);
}

// Slashes inside the prefix or key turn into %2F: key "a/b c" in bucket bkt under prefix p gives
// "/bkt/p/a%2Fb%20c". The result is signed and sent as it stands, so it must not be encoded again.
std::string S3Store::object_path(std::string_view key) const {
  std::string path;
  if (!virtual_hosted_) path += "/" + sigv4::uri_encode(config_.bucket);
  if (!config_.prefix.empty()) path += "/" + sigv4::uri_encode(config_.prefix);
  path += "/" + sigv4::uri_encode(key);
  return path;
}

// path and query must arrive encoded: they go unchanged into both the URL and the signed text, and
// a difference between the two would invalidate the signature. An HTTP error status is still a
// successful result here; a failed result comes from the clock, a header value or the transport.
core::Result<S3Response> S3Store::send_request(std::string_view method, std::string_view path,
                                               std::string_view query, std::string_view body,
                                               const sigv4::HeaderList& extra_headers) {
  requests_.fetch_add(1);
  KIV_TRY_ASSIGN(std::string time, request_time(clock_));
  std::string payload_hash = sigv4::payload_hash(body);
  sigv4::HeaderList headers = {
      {"Host", request_host_}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", time}};
  if (credentials_.session_token && !credentials_.session_token->empty())
    headers.emplace_back("x-amz-security-token", *credentials_.session_token);
  for (const auto& header : extra_headers) headers.push_back(header);
  // Runs once the list is complete, so extra headers and the token are checked too. The message
  // names the header but not its value, which may be a secret.
  for (const auto& [name, value] : headers)
    if (!is_sendable_value(value))
      return core::fail(core::Error::source_unavailable(
          fmt::format("workspace request: the {} header holds a line break or NUL", name)));
  std::string canonical = sigv4::canonical_request(method, path, query, headers, payload_hash);
  std::string authorization =
      sigv4::authorization(credentials_.access_key, credentials_.secret_key, config_.region, "s3", time,
                           sigv4::canonical_headers(headers).signed_names, canonical);

  HttpRequest request{
      .method = std::string(method),
      .url = fmt::format("{}://{}{}{}{}", scheme_, request_host_, path, query.empty() ? "" : "?", query),
      .headers = {},
      .body = body};
  // Host is signed but not passed on as a header, since the URL already carries it and libcurl
  // derives the header from there.
  for (const auto& [name, value] : headers)
    if (!core::text::equal_ignoring_ascii_case(name, "host")) request.headers.emplace_back(name, value);
  request.headers.emplace_back("Authorization", authorization);
  KIV_TRY_ASSIGN(HttpReply reply, transport_->send(request));

  S3Response response{
      .status = reply.status, .body = std::move(reply.body), .etag = {}, .content_length = {}};
  if (auto etag = header_value(reply, "etag"); etag && is_visible_ascii(*etag))
    response.etag = std::string(*etag);
  if (auto length = header_value(reply, "content-length")) response.content_length = parse_u64(*length);
  // A success body is object data or a listing and must come back unaltered, so scrubbing starts
  // at status 300.
  if (response.status >= 300) {
    // The signature is the last field of the Authorization value, hence the text after the final
    // '='.
    blank_out(response.body, authorization.substr(authorization.rfind('=') + 1));
    blank_out(response.body, credentials_.secret_key);
    if (credentials_.session_token) blank_out(response.body, *credentials_.session_token);
  }
  return response;
}

// A missing object is an empty optional, not an error. Refusals quote no body because a HEAD reply
// has none. A size of 0 can also mean that Content-Length was missing or unreadable.
core::Result<std::optional<ObjectHead>> S3Store::head(std::string_view key) {
  KIV_TRY_ASSIGN(S3Response response, send_request("HEAD", object_path(key), "", "", {}));
  if (response.status == 404) return std::optional<ObjectHead>{};
  if (response.status != 200)
    return core::fail(core::Error::source_unavailable(
        fmt::format("workspace store refused HEAD {}: HTTP {}", key, response.status)));
  if (!response.etag) return core::fail(no_etag(key));
  return std::optional<ObjectHead>(
      ObjectHead{.etag = *response.etag, .size = response.content_length.value_or(0)});
}

core::Result<std::optional<StoredObject>> S3Store::get(std::string_view key) {
  KIV_TRY_ASSIGN(S3Response response, send_request("GET", object_path(key), "", "", {}));
  if (response.status == 404) return std::optional<StoredObject>{};
  if (response.status != 200) return core::fail(refused("GET", key, response));
  if (!response.etag) return core::fail(no_etag(key));
  return std::optional<StoredObject>(StoredObject{.bytes = std::move(response.body), .etag = *response.etag});
}

core::Result<PutOutcome> S3Store::put(std::string_view key, std::string_view body,
                                      const backend::PutMode& mode) {
  using Kind = backend::PutMode::Kind;
  return put_object(key, body, mode.kind == Kind::CreateOnly,
                    mode.kind == Kind::IfMatch ? std::optional<std::string>(mode.etag) : std::nullopt);
}

// A lost condition returns written = false, while other refusals are errors, so a caller can tell
// a conflict from a failure. The outcome's ETag may be absent even after a write.
core::Result<PutOutcome> S3Store::put_object(std::string_view key, std::string_view bytes, bool create_only,
                                             const std::optional<std::string>& expected_etag) {
  KIV_TRY(backend::check_object_size(key, bytes.size()));
  sigv4::HeaderList condition;
  if (create_only) {
    condition.emplace_back(is_oss() ? "x-oss-forbid-overwrite" : "If-None-Match", is_oss() ? "true" : "*");
  } else if (expected_etag) {
    // Refused before sending, so it is not counted as a request; a put sent without the condition
    // could overwrite a peer's object.
    if (is_oss())
      return core::fail(core::Error::unsupported_op(fmt::format(
          "{} cannot compare and swap an existing object, so a workspace there cannot commit safely",
          authority_)));
    condition.emplace_back("If-Match", *expected_etag);
  }
  KIV_TRY_ASSIGN(S3Response response, send_request("PUT", object_path(key), "", bytes, condition));
  if (response.status == 200 || response.status == 201)
    return PutOutcome{.written = true, .etag = response.etag};
  // A conditional write that lost its race; S3 answers an If-Match on a missing key with 404.
  if (response.status == 409 || response.status == 412 || (expected_etag && response.status == 404))
    return PutOutcome{.written = false, .etag = response.etag};
  // A 404 with no expected ETag ends here: nothing was compared, so it is a failure and not a lost
  // race.
  return core::fail(refused("PUT", key, response));
}

core::Result<std::vector<ListedObject>> S3Store::list(std::string_view prefix) {
  return list_objects(prefix);
}

// Returns keys relative to the configured prefix, sorted across pages. Any status but 200 is an
// error, 404 included, so a missing bucket does not look like an empty listing.
core::Result<std::vector<ListedObject>> S3Store::list_objects(std::string_view prefix) {
  // Prefix "team" and argument "projects/p1/files/" ask for "team/projects/p1/files/"; strip is
  // then "team/".
  std::string full_prefix =
      config_.prefix.empty() ? std::string(prefix) : fmt::format("{}/{}", config_.prefix, prefix);
  std::string strip = config_.prefix.empty() ? std::string() : config_.prefix + "/";
  std::string path = virtual_hosted_ ? "/" : "/" + config_.bucket;
  std::vector<ListedObject> entries;
  std::optional<std::string> token;
  while (true) {
    std::string query = "list-type=2&prefix=" + full_prefix;
    if (token) query += "&continuation-token=" + *token;
    // Raw values go through the canonical form, which is both what is sent and what is signed.
    std::string canonical = sigv4::canonical_query(query);
    KIV_TRY_ASSIGN(S3Response response, send_request("GET", path, canonical, "", {}));
    if (response.status != 200)
      return core::fail(core::Error::source_unavailable(fmt::format(
          "workspace store refused LIST: HTTP {} {}", response.status, body_summary(response.body))));
    std::string xml = core::text::lossy_utf8(response.body);
    size_t pos = 0;
    while (auto contents = find_element(xml, "Contents", pos)) {
      pos = contents->end;
      std::string_view text =
          std::string_view(xml).substr(contents->text_begin, contents->text_end - contents->text_begin);
      auto key_text = element_text(text, "Key");
      if (!key_text) continue;
      std::string key = xml_unescape(*key_text);
      if (!strip.empty() && key.starts_with(strip)) key.erase(0, strip.size());
      std::string etag = xml_unescape(element_text(text, "ETag").value_or(""));
      // Removes the outer quotes: for "eb" in quotes, first is 1 and the last non-quote is at 2,
      // leaving two characters. head and get keep the quotes, so their ETags differ from these as
      // strings.
      size_t first = etag.find_first_not_of('"');
      etag = first == std::string::npos ? std::string()
                                        : etag.substr(first, etag.find_last_not_of('"') - first + 1);
      // A missing, non-numeric or too large size becomes 0 and does not fail the listing.
      uint64_t size = parse_u64(core::text::trim(element_text(text, "Size").value_or(""))).value_or(0);
      entries.push_back(ListedObject{.key = std::move(key), .etag = std::move(etag), .size = size});
    }
    auto truncated = element_text(xml, "IsTruncated");
    auto next = element_text(xml, "NextContinuationToken");
    // Going on takes both the exact text "true" and a non-empty token; without a token the next
    // request would fetch the first page again.
    if (truncated != std::optional<std::string_view>("true") || !next || next->empty()) break;
    // Copied because next points into xml, which is destroyed at the end of this pass.
    token = std::string(*next);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
  return entries;
}

// True means the service accepted the delete, which S3 also answers for a key that never existed;
// false comes from a 404.
core::Result<bool> S3Store::delete_object(std::string_view key) {
  KIV_TRY_ASSIGN(S3Response response, send_request("DELETE", object_path(key), "", "", {}));
  if (response.status == 200 || response.status == 204) return true;
  if (response.status == 404) return false;
  return core::fail(refused("DELETE", key, response));
}

core::Result<std::unique_ptr<S3Store>> new_client(config::StoreConfig config,
                                                  credentials::Credentials credentials,
                                                  std::unique_ptr<HttpTransport> transport,
                                                  core::Clock clock) {
  // Checked before config is moved, since the message still reads it, and before a transport is
  // chosen.
  if (!credentials.usable())
    return core::fail(core::Error::invalid_input(
        fmt::format("the {} store needs credentials; run `kiv workspace credential set --stdin`",
                    config.endpoint_authority())));
  if (!transport) transport = curl_transport();
  return std::make_unique<S3Store>(std::move(config), std::move(credentials), std::move(transport),
                                   std::move(clock));
}

}  // namespace kiv::workspace::s3
