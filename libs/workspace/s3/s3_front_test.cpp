// The S3 store over libcurl against s3rver behind the test front, which
// refuses any request whose signature the AWS SDK's signer does not reproduce
// and enforces the conditional writes.
#include "workspace/testing/s3_front.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "workspace/s3/curl_transport.hpp"
#include "workspace/s3/s3_store.hpp"

namespace kiv::workspace::s3 {
namespace {

using backend::PutMode;

// One front serves the whole suite, because it is started once and shared through a static
// pointer. The tests therefore share one bucket and keep apart by giving each store its own key
// prefix.
class S3AgainstFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `front_` null when the tools are missing. A null pointer thus means skip, while an
    // empty optional behind it means that the front was there to start but did not; `SetUp` tells
    // the two apart.
    if (!testing::s3_node_tools()) return;
    front_ = new std::optional<testing::S3Front>(testing::S3Front::start());
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
  }
  void SetUp() override {
    // A skip or a fatal failure in `SetUp` keeps the test body from running, so the bodies may use
    // `front_` without checking it.
    if (!front_) GTEST_SKIP() << "node and tests/workspace_s3/node_modules are needed";
    ASSERT_TRUE(*front_) << "the S3 test front did not start";
  }

  static std::string port() { return std::to_string((*front_)->port()); }
  static config::StoreConfig store_config(
      std::string prefix, config::AddressingStyle addressing = config::AddressingStyle::Path) {
    // Virtual-hosted addressing puts the bucket in front of the host name, which works with
    // `localhost` but not with an IP address.
    std::string endpoint =
        addressing == config::AddressingStyle::Virtual ? "http://localhost:" + port() : (*front_)->endpoint();
    return config::StoreConfig{.backend = "s3",
                               .endpoint = endpoint,
                               .bucket = std::string(testing::kFrontBucket),
                               .region = "us-east-1",
                               .prefix = std::move(prefix),
                               .path = std::nullopt,
                               .concurrency = 8,
                               .allow_insecure = false,
                               .addressing = addressing};
  }
  static std::unique_ptr<S3Store> open(config::StoreConfig config,
                                       credentials::Credentials credentials = {
                                           std::string(testing::kFrontAccessKey),
                                           std::string(testing::kFrontSecretKey), std::nullopt}) {
    auto store = new_client(std::move(config), std::move(credentials));
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // Tells the front to answer the next matching requests itself.
  static void inject(std::string faults_json) {
    // Goes through a transport of its own with no headers, so this request is unsigned and does
    // not pass through the store under test.
    auto transport = curl_transport();
    auto reply = transport->send(HttpRequest{.method = "POST",
                                             .url = (*front_)->endpoint() + "/__front/faults",
                                             .headers = {},
                                             .body = faults_json});
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->status, 200);
  }

  static std::optional<testing::S3Front>* front_;
};

std::optional<testing::S3Front>* S3AgainstFront::front_ = nullptr;

// A lost condition is a normal result with `written` false, not an error. That holds for creating
// a key that exists, for a stale ETag and for an ETag given for a key that is absent.
TEST_F(S3AgainstFront, ConditionalWritesHaveOneOutcomeEach) {
  auto store = open(store_config("conditional"));
  EXPECT_EQ(store->describe(), "s3 127.0.0.1:" + port());
  auto first = store->put("m", "one", PutMode::create_only());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->written);
  auto second = store->put("m", "two", PutMode::create_only());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->written);

  auto head = store->head("m");
  ASSERT_TRUE(head && *head) << (head ? "absent" : head.error().text);
  // Three bytes is the length of `one`, so the refused second write changed nothing.
  EXPECT_EQ((*head)->size, 3u);
  EXPECT_TRUE((*head)->etag.starts_with('"'));
  auto stale = store->put("m", "three", PutMode::if_match("\"0123\""));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  // The ETag is a real one, but of another key; the write must not create `never`.
  auto missing = store->put("never", "x", PutMode::if_match((*head)->etag));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->written);
  EXPECT_FALSE(*store->head("never"));
  // The ETag goes back just as `head` returned it, quotes included.
  auto swapped = store->put("m", "four", PutMode::if_match((*head)->etag));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->written);

  auto got = store->get("m");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bytes, "four");
  EXPECT_EQ((*got)->etag, swapped->etag);
  EXPECT_TRUE(*store->delete_object("m"));
  EXPECT_FALSE(*store->get("m"));
  // Four puts before the swap, the swap itself, two heads, two gets and one delete make ten, so no
  // call above costs more than one request.
  EXPECT_EQ(store->request_count(), 10u);
}

TEST_F(S3AgainstFront, SignaturesAreCheckedWithAndWithoutASessionToken) {
  // The token holds a slash, a plus and equals signs, so the put passes only if the store and the
  // front's signer encode them alike. Stores opened with the default credentials cover the case
  // without a token.
  auto with_token = open(store_config("token"), {std::string(testing::kFrontAccessKey),
                                                 std::string(testing::kFrontSecretKey), "session/token+=="});
  auto put = with_token->put("k", "x", PutMode::unconditional());
  ASSERT_TRUE(put) << put.error().text;

  auto wrong = open(store_config("token"), {std::string(testing::kFrontAccessKey), "wrong-secret", "tok"});
  auto refused = wrong->get("k");
  ASSERT_FALSE(refused);
  // The refusal's own words, not the XML declaration its body begins with.
  EXPECT_TRUE(
      refused.error().text.starts_with("workspace store refused GET k: HTTP 403 SignatureDoesNotMatch: "))
      << refused.error().text;
  // Error texts may be shown to users, so they must carry neither the secret, the session token
  // nor parts of the authorization header.
  for (std::string_view hidden : {"wrong-secret", "Signature=", "Credential=", "tok"})
    EXPECT_EQ(refused.error().text.find(hidden), std::string::npos) << hidden;
}

TEST_F(S3AgainstFront, PathStyleAndVirtualHostedNameOneObject) {
  auto path_style = open(store_config("p"));
  // The space in the key has to be encoded the same way in the URL and in the signature, and the
  // slash has to stay a separator.
  ASSERT_TRUE(path_style->put("a/b c", "bytes", PutMode::unconditional()));
  auto virtual_hosted = open(store_config("p", config::AddressingStyle::Virtual));
  auto got = virtual_hosted->get("a/b c");
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->bytes, "bytes");
  auto listed = virtual_hosted->list("a/");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  // The listed key comes back without the store's prefix `p`, in the form that was given to `put`.
  EXPECT_EQ((*listed)[0].key, "a/b c");
  EXPECT_EQ((*listed)[0].size, 5u);
}

TEST_F(S3AgainstFront, ListingPagesThroughThousandsOfKeys) {
  auto store = open(store_config("team"));
  // S3 returns at most 1000 keys per page, so 1005 keys need a second page with the last five.
  // That is why the listing below must cost exactly two requests.
  constexpr int kKeys = 1005;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      // The shared counter gives each index to one worker. All eight use the same store at once,
      // so this also exercises the transport's handle pool and share locks.
      for (int i = next++; i < kKeys; i = next++)
        if (!store->put("projects/k/files/" + std::to_string(i), "x", PutMode::unconditional())) ++failures;
    });
  for (auto& worker : workers) worker.join();
  // The workers only count failures; the check waits for the joins, so it sees the final number
  // and runs on the test's own thread.
  ASSERT_EQ(failures.load(), 0);
  uint64_t before = store->request_count();
  auto listed = store->list("projects/");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(store->request_count() - before, 2u);
  ASSERT_EQ(listed->size(), static_cast<size_t>(kKeys));
  // Strictly ascending, so a key repeated where the pages meet would fail here too.
  for (size_t i = 1; i < listed->size(); ++i) EXPECT_LT((*listed)[i - 1].key, (*listed)[i].key);
  EXPECT_EQ(listed->front().key, "projects/k/files/0");
  EXPECT_FALSE(listed->front().etag.empty());
  // Listed ETags come without quotes while `head` returns them with quotes, so the two forms of
  // one ETag are not equal as plain strings.
  EXPECT_EQ(listed->front().etag.find('"'), std::string::npos);
}

TEST_F(S3AgainstFront, InjectedRepliesBecomeTheirMessages) {
  auto store = open(store_config("faults"));
  ASSERT_TRUE(store->put("k", "x", PutMode::unconditional()));
  // Each entry answers one request of its method and is then used up. The DELETE body starts with
  // a blank line and ends with a second line; the message keeps just the trimmed text between
  // them.
  inject(R"([{"method":"DELETE","status":403,"body":"\n  AccessDenied: not yours \nmore"},
             {"method":"HEAD","dropEtag":true},
             {"method":"GET","status":503,"body":"<Error><Code>SlowDown</Code></Error>"}])");
  auto deleted = store->delete_object("k");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text, "workspace store refused DELETE k: HTTP 403 AccessDenied: not yours");
  auto head = store->head("k");
  ASSERT_FALSE(head);
  EXPECT_EQ(
      head.error().text,
      "workspace store returned no ETag for k; without one a commit cannot tell its own write from a peer's");
  auto got = store->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "workspace store refused GET k: HTTP 503 SlowDown");
  // Passes because the faked DELETE never reached the stored object and the HEAD fault was used up
  // by the earlier call.
  EXPECT_TRUE(*store->head("k"));

  // A redirect is a refusal, never followed: it would carry the signed request elsewhere.
  inject(R"([{"method":"GET","status":301,"headers":{"location":"http://127.0.0.1:1/elsewhere"}},
             {"method":"GET","status":200,"bodyBytes":67108865,"headers":{"etag":"\"e\""}}])");
  auto moved = store->get("k");
  ASSERT_FALSE(moved);
  // The injected reply has no body, so nothing follows the status but the separating space.
  EXPECT_EQ(moved.error().text, "workspace store refused GET k: HTTP 301 ");
  // The body is 67108865 bytes, one more than the limit.
  auto huge = store->get("k");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "workspace store response is not readable: the body exceeds 67108864 bytes");
  // Both faults are spent, so this reads the real object again; it also shows that the store still
  // works after an aborted transfer.
  EXPECT_EQ((*store->get("k"))->bytes, "x");
}

// Large bodies go whole with their length and without "Expect: 100-continue", which the front refuses.
TEST_F(S3AgainstFront, LargeBodiesGoWhole) {
  auto store = open(store_config("large"));
  // 3 MiB, large enough that libcurl would by itself ask for 100-continue before sending the body.
  std::string body(3 << 20, 'b');
  auto put = store->put("big", body, PutMode::create_only());
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_TRUE(put->written);
  auto got = store->get("big");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bytes.size(), body.size());
  EXPECT_EQ((*store->head("big"))->size, body.size());
}

TEST_F(S3AgainstFront, UnreachableEndpointFailsAndCounts) {
  config::StoreConfig config = store_config("x");
  // Port 1 on the local machine, where no server is expected, so the connection itself fails and
  // there is no HTTP status to report.
  config.endpoint = "http://127.0.0.1:1";
  auto store = open(config);
  auto got = store->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, core::ErrorKind::SourceUnavailable);
  EXPECT_TRUE(got.error().text.starts_with("workspace store: ")) << got.error().text;
  // A request that got no reply still counts.
  EXPECT_EQ(store->request_count(), 1u);
}

}  // namespace
}  // namespace kiv::workspace::s3
