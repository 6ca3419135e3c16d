#include "workspace/sigv4/signing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/s3_front.hpp"

namespace kiv::workspace::sigv4 {
namespace {

constexpr std::string_view kExampleAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// The published example: GET /test.txt of examplebucket with a Range header.
TEST(SigV4Signing, PublishedGetObjectExample) {
  const std::string empty_hash = payload_hash("");
  HeaderList headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                        {"Range", "bytes=0-9"},
                        {"x-amz-content-sha256", empty_hash},
                        {"x-amz-date", "20130524T000000Z"}};
  std::string canonical = canonical_request("GET", "/test.txt", "", headers, empty_hash);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(authorization(kExampleAccess, kExampleSecret, "us-east-1", "s3", "20130524T000000Z",
                          canonical_headers(headers).signed_names, canonical),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Signing, CanonicalQueryDecodesReencodesAndSorts) {
  struct Case {
    std::string_view query, want;
  } cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a", "a="},
      {"a&&b=1", "a=&b=1"},
      {"x=%2f", "x=%2F"},
      {"v=a+b", "v=a%2Bb"},
      {"a-b=1&a=2", "a=2&a-b=1"},
      {"a=2&a=1", "a=1&a=2"},
      {"k=a=b", "k=a%3Db"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_query(c.query), c.want) << c.query;
}

TEST(SigV4Signing, CanonicalHeadersCollapseMergeAndSort) {
  CanonicalHeaders one = canonical_headers({{"X-Amz-Date", "  v  w "}});
  EXPECT_EQ(one.block, "x-amz-date:v w\n");
  CanonicalHeaders merged =
      canonical_headers({{"b", "x"}, {"A", "1"}, {"a", "2"}, {"c", "\t\u00a0y\u2003z\n"}});
  EXPECT_EQ(merged.block, "a:1,2\nb:x\nc:y z\n");
  EXPECT_EQ(merged.signed_names, "a;b;c");
}

TEST(SigV4Signing, CanonicalUriDecodesOnceAndKeepsSlash) {
  HeaderList headers = {{"Host", "h"}};
  auto uri = [&](std::string_view path) {
    std::string request = canonical_request("GET", path, "", headers, "p");
    return request.substr(4, request.find('\n', 4) - 4);
  };
  EXPECT_EQ(uri(""), "/");
  EXPECT_EQ(uri("/b/team/projects%2Fp1%2Fmanifest.json"), "/b/team/projects/p1/manifest.json");
  EXPECT_EQ(uri("/bkt/a%20b~%2B"), "/bkt/a%20b~%2B");
}

TEST(SigV4Signing, HmacHashesLongKeysFirst) {
  // RFC 4231 test case 6: a 131-byte key.
  std::string key(131, '\xaa');
  std::string mac = hmac_sha256(key, "Test Using Larger Than Block-Size Key - Hash Key First");
  static constexpr unsigned char kWant[] = {0x60, 0xe4, 0x31, 0x59, 0x1e, 0xe0, 0xb6, 0x7f, 0x0d, 0x8a, 0x26,
                                            0xaa, 0xcb, 0xf5, 0xb7, 0x7f, 0x8e, 0x0b, 0xc6, 0x21, 0x37, 0x28,
                                            0xc5, 0x14, 0x05, 0x46, 0x04, 0x0f, 0x0e, 0xe3, 0x7f, 0x54};
  EXPECT_EQ(mac, std::string(reinterpret_cast<const char*>(kWant), sizeof kWant));
}

// Requests shaped as the S3 store sends them, signed here and by the AWS SDK's
// signer (npm @smithy/signature-v4), which must agree byte for byte.
TEST(SigV4Signing, AgreesWithTheSdkSigner) {
  auto tools = testing::s3_node_tools();
  if (!tools) GTEST_SKIP() << "node and tests/workspace_s3/node_modules are needed";
  struct Case {
    std::string method, path, query, body, token;
    HeaderList extra;
  } cases[] = {
      {"PUT", "/bkt/team/projects%2Fk%2Fmanifest.json", "", "{\"schema\": 1}", "", {{"If-None-Match", "*"}}},
      {"GET", "/bkt/p/a%2Fb%20c", "", "", "", {}},
      {"GET", "/bkt", "continuation-token=1%2Fx%2By%3D&list-type=2&prefix=team%2Fprojects%2F", "", "", {}},
      {"GET", "/bkt/k", "", "", "session/token+==", {}},
      {"HEAD", "/p/%E2%82%AC%2Fx", "", "", "", {}},
      {"PUT", "/bkt/m", "", std::string(1000, 'x'), "", {{"If-Match", "\"0123abc\""}}},
  };
  nlohmann::json requests = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    std::string hash = payload_hash(c.body);
    HeaderList headers = {
        {"Host", "bkt.localhost:9000"}, {"x-amz-content-sha256", hash}, {"x-amz-date", "20240131T235959Z"}};
    if (!c.token.empty()) headers.emplace_back("x-amz-security-token", c.token);
    for (const auto& h : c.extra) headers.push_back(h);
    std::string canonical = canonical_request(c.method, c.path, c.query, headers, hash);
    ours.push_back(authorization("AKID", "secret/key+1", "us-east-1", "s3", "20240131T235959Z",
                                 canonical_headers(headers).signed_names, canonical));
    nlohmann::json header_object = nlohmann::json::object();
    for (const auto& [name, value] : headers) header_object[name] = value;
    requests.push_back({{"method", c.method},
                        {"host", "bkt.localhost:9000"},
                        {"path", c.path},
                        {"query", c.query},
                        {"headers", header_object},
                        {"body", c.body},
                        {"region", "us-east-1"},
                        {"time", "20240131T235959Z"},
                        {"access_key", "AKID"},
                        {"secret_key", "secret/key+1"},
                        {"session_token", c.token}});
  }
  auto run = platform::run_captured({"node", (*tools / "sign_requests.mjs").string(), requests.dump()},
                                    platform::SpawnOptions{.cwd = *tools});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
  std::vector<std::string> theirs;
  std::string_view out = run->stdout_bytes;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    theirs.emplace_back(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].method << " " << cases[i].path;
}

}  // namespace
}  // namespace kiv::workspace::sigv4
