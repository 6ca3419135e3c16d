/*
 * Runs S3Store against a scripted transport, so the tests see the exact requests without a
 * network. The fixture keeps a log of requests and a replaceable answer; a test sets the answer,
 * calls the store, then reads the last log entry or the returned result. The clock is fixed, which
 * makes dates and signatures repeatable. Several tests compare the log's size with request_count,
 * because a request can be counted without reaching the transport. The last two tests call
 * body_summary directly and need no store.
 */
#include "workspace/s3/s3_store.hpp"

#include <gtest/gtest.h>

#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/scripted_transport.hpp"

namespace kiv::workspace::s3 {
namespace {

using backend::PutMode;
using testing::RecordedRequest;

// 2024-01-31T23:59:59Z.
constexpr int64_t kNowMillis = 1706745599000;

// Path style and prefix "p" are the defaults, so the path of key k is "/bkt/p/k" unless a test
// passes something else.
config::StoreConfig store_config(std::string endpoint,
                                 config::AddressingStyle addressing = config::AddressingStyle::Path,
                                 std::string prefix = "p") {
  return config::StoreConfig{.backend = "s3",
                             .endpoint = std::move(endpoint),
                             .bucket = "bkt",
                             .region = "us-east-1",
                             .prefix = std::move(prefix),
                             .path = std::nullopt,
                             .concurrency = 8,
                             .allow_insecure = false,
                             .addressing = addressing};
}

HttpReply answer(uint16_t status, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpReply{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// Drops the value type, so the results of head, get and delete_object fit into one table of cases.
template <class T>
std::optional<core::Error> error_of(const core::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The transports made by open() use this fixture's log_ and reply_, so a store must not be used
// after the fixture is gone. GoogleTest builds a fresh fixture for each test, so the log starts
// empty.
class S3StoreTest : public ::testing::Test {
 protected:
  std::vector<RecordedRequest> log_;
  // The default answer carries an ETag because head and get fail on a 200 without one.
  testing::ScriptedTransport::Answer reply_ = [](const RecordedRequest&) -> core::Result<HttpReply> {
    return answer(200, "", {{"ETag", "\"e1\""}});
  };

  std::unique_ptr<S3Store> open(config::StoreConfig config,
                                credentials::Credentials credentials = {"AK", "SK", {}}) {
    // The lambda looks up reply_ at the time of each send, so a test can change the answer after
    // the store is open.
    auto store = new_client(std::move(config), std::move(credentials),
                            std::make_unique<testing::ScriptedTransport>(
                                log_, [this](const RecordedRequest& r) { return reply_(r); }),
                            core::fixed_clock(kNowMillis));
    // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that must return one.
    EXPECT_TRUE(store);
    return store ? std::move(*store) : nullptr;
  }
  void reply_with(HttpReply reply) {
    reply_ = [reply](const RecordedRequest&) -> core::Result<HttpReply> { return reply; };
  }
};

// Key "a/b c" shows that a slash inside a key is encoded, not taken as a separator. With Auto, an
// endpoint whose host already begins with the bucket name is virtual-hosted and the bucket is not
// added again; the plain host falls back to path style.
TEST_F(S3StoreTest, AddressesPathStyleAndVirtualHosted) {
  struct Case {
    std::string endpoint;
    config::AddressingStyle addressing;
    std::string url;
  } cases[] = {
      {"http://127.0.0.1:9000", config::AddressingStyle::Path, "http://127.0.0.1:9000/bkt/p/a%2Fb%20c"},
      {"http://localhost:9000", config::AddressingStyle::Virtual, "http://bkt.localhost:9000/p/a%2Fb%20c"},
      {"https://bkt.example.com", config::AddressingStyle::Auto, "https://bkt.example.com/p/a%2Fb%20c"},
      {"https://example.com", config::AddressingStyle::Auto, "https://example.com/bkt/p/a%2Fb%20c"},
  };
  for (const Case& c : cases) {
    auto store = open(store_config(c.endpoint, c.addressing));
    ASSERT_TRUE(store->get("a/b c"));
    // The full URL is compared, so a bucket given twice or left out would show in either the host
    // or the path.
    EXPECT_EQ(log_.back().url, c.url);
  }
  EXPECT_EQ(open(store_config("http://127.0.0.1:9000"))->describe(), "s3 127.0.0.1:9000");
}

// Rebuilds the signature from literal inputs and compares it with the one sent, so a header that
// is sent but not signed, or the reverse, changes the result.
TEST_F(S3StoreTest, SignsEveryHeaderItSends) {
  auto store =
      open(store_config("http://localhost:9000", config::AddressingStyle::Virtual), {"AK", "SK", "TOKEN"});
  ASSERT_TRUE(store->put("k", "body", PutMode::create_only()));
  const RecordedRequest& put = log_.back();
  EXPECT_EQ(put.method, "PUT");
  // Host takes part in the signature below although it is not among the headers handed to the
  // transport.
  EXPECT_FALSE(put.has_header("Host"));
  EXPECT_EQ(put.header("x-amz-date"), "20240131T235959Z");
  EXPECT_EQ(put.header("x-amz-content-sha256"), sigv4::payload_hash("body"));
  EXPECT_EQ(put.header("If-None-Match"), "*");
  EXPECT_EQ(put.header("x-amz-security-token"), "TOKEN");
  sigv4::HeaderList signed_headers = {{"Host", "bkt.localhost:9000"},
                                      {"x-amz-content-sha256", sigv4::payload_hash("body")},
                                      {"x-amz-date", "20240131T235959Z"},
                                      {"x-amz-security-token", "TOKEN"},
                                      {"If-None-Match", "*"}};
  // The path is "/p/k" without the bucket, because this store is virtual-hosted and the bucket is
  // in the host.
  std::string canonical =
      sigv4::canonical_request("PUT", "/p/k", "", signed_headers, sigv4::payload_hash("body"));
  EXPECT_EQ(put.header("Authorization"),
            sigv4::authorization("AK", "SK", "us-east-1", "s3", "20240131T235959Z",
                                 "host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token",
                                 canonical));
  // A missing or empty session token sends no token header.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto plain = open(store_config("http://127.0.0.1:9000"), {"AK", "SK", token});
    ASSERT_TRUE(plain->head("k"));
    EXPECT_FALSE(log_.back().has_header("x-amz-security-token"));
    // The comma at the end matters: it closes the list of signed names, so a token header signed
    // by mistake would break the match.
    EXPECT_NE(log_.back().header("Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
  }
}

// The two 404 rows differ by mode: with an expected ETag the object is gone and the write has
// lost, while for a create-only put a 404 is an error.
TEST_F(S3StoreTest, PutOutcomesByStatusAndMode) {
  struct Case {
    PutMode mode;
    uint16_t status;
    std::optional<bool> written;  // nullopt: an error
  } cases[] = {
      {PutMode::unconditional(), 200, true},         {PutMode::unconditional(), 201, true},
      {PutMode::create_only(), 412, false},          {PutMode::create_only(), 409, false},
      {PutMode::if_match("\"e0\""), 412, false},     {PutMode::if_match("\"e0\""), 404, false},
      {PutMode::create_only(), 404, std::nullopt},   {PutMode::unconditional(), 500, std::nullopt},
      {PutMode::unconditional(), 403, std::nullopt},
  };
  auto store = open(store_config("http://127.0.0.1:9000"));
  for (const Case& c : cases) {
    // The header name is in lower case here and in upper case in the default answer, so both
    // spellings are covered. The newline after the text must not reach the error message.
    reply_with(answer(c.status, "Refused here\n", {{"etag", "\"e9\""}}));
    auto outcome = store->put("k", "x", c.mode);
    if (!c.written) {
      ASSERT_FALSE(outcome) << c.status;
      EXPECT_EQ(outcome.error().text,
                fmt::format("workspace store refused PUT k: HTTP {} Refused here", c.status));
      continue;
    }
    ASSERT_TRUE(outcome) << c.status;
    EXPECT_EQ(outcome->written, *c.written) << c.status;
    // Holds for the rows with written = false as well: the ETag of a refused write is passed on.
    EXPECT_EQ(outcome->etag, "\"e9\"");
  }
  // This answer has no ETag, and the put still succeeds, unlike head and get.
  reply_with(answer(200));
  ASSERT_TRUE(store->put("k", "x", PutMode::if_match("\"quoted etag\"")));
  // The quotes belong to the ETag and are sent back exactly as given.
  EXPECT_EQ(log_.back().header("If-Match"), "\"quoted etag\"");
}

// Covers the three outcomes of the read and delete calls: a value, a 404 reported as absence, and
// an error with its exact text.
TEST_F(S3StoreTest, ReadsAndDeletesMapStatuses) {
  auto store = open(store_config("http://127.0.0.1:9000"));
  reply_with(answer(200, "", {{"ETag", "\"e1\""}, {"Content-Length", "42"}}));
  auto head = store->head("k");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->etag, "\"e1\"");
  EXPECT_EQ((*head)->size, 42u);
  EXPECT_EQ(log_.back().method, "HEAD");
  // Without Content-Length the size falls back to 0 and head still succeeds.
  reply_with(answer(200, "", {{"etag", "\"e1\""}}));
  EXPECT_EQ((*store->head("k"))->size, 0u);
  reply_with(answer(404));
  // The dereference would be invalid on an error, so these lines also rely on a 404 being a
  // successful result.
  EXPECT_FALSE(*store->head("k"));
  EXPECT_FALSE(*store->get("k"));
  EXPECT_FALSE(*store->delete_object("k"));
  reply_with(answer(204));
  EXPECT_TRUE(*store->delete_object("k"));
  reply_with(answer(200, "bytes", {{"ETag", "\"e2\""}}));
  auto got = store->get("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bytes, "bytes");
  EXPECT_EQ((*got)->etag, "\"e2\"");

  // The calls are stored as functions and run later, after the loop has installed the answer that
  // belongs to them. The 403 body has two blank lines before its text, and the control byte in
  // "bad\x01" makes the ETag count as missing. The 503 message ends in a space because the summary
  // after it is empty.
  struct Case {
    std::function<std::optional<core::Error>()> call;
    HttpReply reply;
    std::string message;
  } refusals[] = {
      {[&] { return error_of(store->delete_object("a/b")); },
       answer(403, "\r\n   \n  AccessDenied: no  \r\nsecond", {}),
       "workspace store refused DELETE a/b: HTTP 403 AccessDenied: no"},
      {[&] { return error_of(store->head("k")); }, answer(200, "", {{"Content-Length", "3"}}),
       "workspace store returned no ETag for k; without one a commit cannot tell its own write from a "
       "peer's"},
      {[&] { return error_of(store->head("k")); }, answer(200, "", {{"ETag", "bad\x01"}}),
       "workspace store returned no ETag for k; without one a commit cannot tell its own write from a "
       "peer's"},
      {[&] { return error_of(store->get("k")); }, answer(200, "x"),
       "workspace store returned no ETag for k; without one a commit cannot tell its own write from a "
       "peer's"},
      {[&] { return error_of(store->head("k")); }, answer(500, "body"),
       "workspace store refused HEAD k: HTTP 500"},
      {[&] { return error_of(store->get("k")); }, answer(503, "  "),
       "workspace store refused GET k: HTTP 503 "},
  };
  for (auto& c : refusals) {
    reply_with(c.reply);
    std::optional<core::Error> error = c.call();
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->kind, core::ErrorKind::SourceUnavailable);
    EXPECT_EQ(error->text, c.message);
  }
}

// Create-only works through the service's own header, while compare and swap is refused on the
// client side.
TEST_F(S3StoreTest, OssHasCreateOnlyButNoCompareAndSwap) {
  auto store = open(store_config("https://oss-cn-hangzhou.aliyuncs.com"));
  EXPECT_FALSE(store->supports_compare_and_swap());
  EXPECT_TRUE(open(store_config("https://s3.example.com"))->supports_compare_and_swap());
  ASSERT_TRUE(store->put("k", "x", PutMode::create_only()));
  EXPECT_EQ(log_.back().header("x-oss-forbid-overwrite"), "true");
  EXPECT_FALSE(log_.back().has_header("If-None-Match"));
  // Both numbers are taken after the create-only put, so the checks at the end show that the
  // refused swap neither reached the transport nor was counted.
  size_t sent = log_.size();
  uint64_t counted = store->request_count();
  auto swap = store->put("k", "x", PutMode::if_match("\"e\""));
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error().kind, core::ErrorKind::Unsupported);
  EXPECT_EQ(
      swap.error().text,
      "oss-cn-hangzhou.aliyuncs.com cannot compare and swap an existing object, so a workspace there cannot "
      "commit safely");
  EXPECT_EQ(log_.size(), sent);
  EXPECT_EQ(store->request_count(), counted);
}

TEST_F(S3StoreTest, OversizePutIsRefusedBeforeAnyRequest) {
  auto store = open(store_config("http://127.0.0.1:9000"));
  // 67108864 bytes is 64 * 1024 * 1024, the largest size accepted; one byte more has to fail.
  std::string limit(67108864, 'x');
  ASSERT_TRUE(store->put("k", limit, PutMode::unconditional()));
  EXPECT_EQ(store->request_count(), 1u);
  limit.push_back('x');
  auto over = store->put("big", limit, PutMode::unconditional());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(over.error().text, "workspace object big is 67108865 bytes; maximum is 67108864");
  // Still 1 from the first put: the size check runs before send_request, where counting happens.
  EXPECT_EQ(store->request_count(), 1u);
  EXPECT_EQ(log_.size(), 1u);
}

// Two pages with keys out of order, one entry without a key and sizes in several forms. Prefix
// "team" must be added to the request and removed from the returned keys.
TEST_F(S3StoreTest, ListingFollowsTokensAndStripsTheStorePrefix) {
  auto store = open(store_config("http://127.0.0.1:9000", config::AddressingStyle::Path, "team"));
  reply_ = [](const RecordedRequest& r) -> core::Result<HttpReply> {
    // The first request has no token, so this picks the page from the URL and not from a call
    // counter.
    if (r.url.find("continuation-token") == std::string::npos)
      return answer(
          200,
          "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"x\"><IsTruncated>true</IsTruncated>"
          "<Contents><Key>team/projects/p1/files/b</Key><ETag>&quot;eb&quot;</ETag><Size> 12 </Size>"
          "</Contents><Contents><ETag>x</ETag></Contents>"
          "<Contents><Key>team/projects/p1/files/a&amp;x</Key><Size>abc</Size></Contents>"
          "<NextContinuationToken>a+b/c=</NextContinuationToken></ListBucketResult>");
    return answer(
        200,
        "<ListBucketResult><IsTruncated>True</IsTruncated><Contents><Key>team/projects/p1/files/a</Key>"
        "<Size>+7</Size></Contents><NextContinuationToken>more</NextContinuationToken></ListBucketResult>");
  };
  auto listed = store->list("projects/p1/files/");
  ASSERT_TRUE(listed) << listed.error().text;
  // Two requests and no third: the second page offers a token, but its "True" is not the exact
  // "true" that continues the listing.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].url, "http://127.0.0.1:9000/bkt?list-type=2&prefix=team%2Fprojects%2Fp1%2Ffiles%2F");
  // The token "a+b/c=" arrives encoded, and continuation-token comes before list-type because the
  // canonical query sorts parameters by name.
  EXPECT_EQ(log_[1].url,
            "http://127.0.0.1:9000/"
            "bkt?continuation-token=a%2Bb%2Fc%3D&list-type=2&prefix=team%2Fprojects%2Fp1%2Ffiles%2F");
  // Four entries were sent and the one without a key is dropped. The second page's "a" sorts ahead
  // of the first page's "a&x" and "b", which shows that sorting spans pages.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].key, "projects/p1/files/a");
  EXPECT_EQ((*listed)[0].size, 7u);
  EXPECT_EQ((*listed)[1].key, "projects/p1/files/a&x");
  // "abc" is no number and becomes 0, while "+7" above is read as 7 and " 12 " below as 12.
  EXPECT_EQ((*listed)[1].size, 0u);
  EXPECT_EQ((*listed)[2].key, "projects/p1/files/b");
  EXPECT_EQ((*listed)[2].etag, "eb");
  EXPECT_EQ((*listed)[2].size, 12u);
  EXPECT_EQ(store->request_count(), 2u);

  // This Error element holds neither Code nor Message, so the message quotes the raw first line.
  reply_with(answer(500, "<Error>Busy</Error>\n"));
  auto failed = store->list("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "workspace store refused LIST: HTTP 500 <Error>Busy</Error>");
  // With an empty prefix the argument is sent unchanged, and virtual hosting leaves "/" as the
  // path.
  auto virtual_store = open(store_config("http://localhost:9000", config::AddressingStyle::Virtual, ""));
  reply_with(answer(200, "<ListBucketResult></ListBucketResult>"));
  ASSERT_TRUE(virtual_store->list("x/"));
  EXPECT_EQ(log_.back().url, "http://bkt.localhost:9000/?list-type=2&prefix=x%2F");
}

// The server echoes the signature, the secret key and the session token, and all three must be
// gone from the error text.
TEST_F(S3StoreTest, NoMessageCarriesACredentialOrSignature) {
  auto store = open(store_config("http://127.0.0.1:9000"), {"AK", "sekrit-key", "tok-en"});
  reply_ = [](const RecordedRequest& r) -> core::Result<HttpReply> {
    std::string auth = r.header("Authorization");
    // Cuts the signature out of the Authorization value the same way send_request does, after the
    // last '='.
    return answer(403, fmt::format("echo {} sekrit-key tok-en", auth.substr(auth.rfind('=') + 1)));
  };
  auto got = store->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "workspace store refused GET k: HTTP 403 echo [hidden] [hidden] [hidden]");

  // An access key alone is not enough. No transport is passed, since the refusal comes before one
  // is needed.
  auto refused = new_client(store_config("http://127.0.0.1:9000"), {"AK", "", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "the 127.0.0.1:9000 store needs credentials; run `kiv workspace credential set --stdin`");

  // A header that would end its line is refused before it is sent; the attempt still counts.
  auto bad = open(store_config("http://127.0.0.1:9000"), {"AK", "SK", "a\r\nX-Evil: 1"});
  // The log is shared by all stores of the fixture, so its size is compared before and after; the
  // request count belongs to the new store and starts at 0.
  size_t sent = log_.size();
  auto refused_token = bad->head("k");
  ASSERT_FALSE(refused_token);
  EXPECT_EQ(refused_token.error().text,
            "workspace request: the x-amz-security-token header holds a line break or NUL");
  EXPECT_EQ(log_.size(), sent);
  EXPECT_EQ(bad->request_count(), 1u);
}

// Counting comes first in send_request, so neither a transport error nor a bad clock may leave the
// count at 0.
TEST_F(S3StoreTest, FailedSendsStillCount) {
  auto store = open(store_config("http://127.0.0.1:9000"));
  reply_ = [](const RecordedRequest&) -> core::Result<HttpReply> {
    return core::fail(core::Error::source_unavailable("workspace store: Couldn't connect to server"));
  };
  auto got = store->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "workspace store: Couldn't connect to server");
  EXPECT_EQ(store->request_count(), 1u);

  // Built by hand because open() fixes the clock at kNowMillis; here it reads one second before
  // 1970.
  auto early =
      new_client(store_config("http://127.0.0.1:9000"), {"AK", "SK", {}},
                 std::make_unique<testing::ScriptedTransport>(log_, reply_), core::fixed_clock(-1000));
  ASSERT_TRUE(early);
  size_t sent = log_.size();
  auto before_1970 = (*early)->get("k");
  ASSERT_FALSE(before_1970);
  EXPECT_EQ(before_1970.error().kind, core::ErrorKind::InvalidInput);
  // The clock is read before anything is sent, so the transport must not have been called.
  EXPECT_EQ(log_.size(), sent);
  EXPECT_EQ((*early)->request_count(), 1u);
}

// A body of blank lines gives an empty summary, as an empty body does.
TEST(S3BodySummary, FirstNonBlankLineCappedAt200Characters) {
  EXPECT_EQ(body_summary(""), "");
  EXPECT_EQ(body_summary(" \r\n\t\n"), "");
  EXPECT_EQ(body_summary("\n  first  \r\nsecond"), "first");
  std::string euros;
  // The euro sign takes three bytes, so the limit of 200 characters keeps 600 bytes; a limit in
  // bytes would cut far earlier.
  for (int i = 0; i < 250; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(body_summary(euros), euros.substr(0, 600));
  // 0xFF cannot occur in UTF-8 and turns into U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(body_summary("\xff ok"), "\xEF\xBF\xBD ok");
}

// An S3 refusal is an XML error document whose first line is the declaration:
// its Code and Message say what happened.
TEST(S3BodySummary, AnErrorDocumentIsSummedUpByItsCodeAndMessage) {
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  // "X: " takes three of the 200 characters, which leaves 197 for the message: the limit applies
  // to the joined text.
  const std::string long_message(300, 'm');
  const struct Case {
    std::string body;
    std::string summary;
  } cases[] = {
      {declaration + "\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                     "<RequestId>R1</RequestId></Error>",
       "AccessDenied: Access Denied"},
      {declaration + "<Error>\n  <Code>SignatureDoesNotMatch</Code>\n  <Message>The request signature we "
                     "calculated does not match &amp; so on</Message>\n  <StringToSign>AWS4</StringToSign>"
                     "\n</Error>",
       "SignatureDoesNotMatch: The request signature we calculated does not match & so on"},
      {declaration + "<Error><Code>NoSuchBucket</Code></Error>", "NoSuchBucket"},
      {declaration + "<Error><Message>two\nlines</Message></Error>", "two lines"},
      {declaration + "<Error><Code>X</Code><Message>" + long_message + "</Message></Error>",
       "X: " + long_message.substr(0, 197)},
      // No error document: the first line as before.
      {declaration + "\n<Other/>", declaration},
      {"<Error></Error>\nnext", "<Error></Error>"},
  };
  // The body is printed on failure to show which case broke.
  for (const Case& c : cases) EXPECT_EQ(body_summary(c.body), c.summary) << c.body;
}

}  // namespace
}  // namespace kiv::workspace::s3
