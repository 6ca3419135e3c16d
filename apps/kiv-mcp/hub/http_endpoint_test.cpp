#include "kiv-mcp/hub/http_endpoint.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kiv::mcp::hub {
namespace {

// A stop that comes before serving begins is kept: serving then returns at once.
TEST(HttpEndpointTest, StopBeforeServeIsNotLost) {
  auto registry = std::make_shared<Registry>();
  registry->call_limiter = std::make_shared<CallLimiter>(kMaxConcurrentToolCalls);
  HttpEndpoint endpoint(registry);
  ASSERT_TRUE(endpoint.bind("127.0.0.1", 0));
  endpoint.stop();
  EXPECT_TRUE(endpoint.serve());
}

}  // namespace
}  // namespace kiv::mcp::hub
