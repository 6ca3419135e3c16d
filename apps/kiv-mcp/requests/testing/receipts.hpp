// The store the tests of identified writes and of the operation tools share:
// a private project root whose migrated store holds one project row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/temp_dir.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::requests::testing {

inline constexpr char kReceiptProject[] = "01J0000000000000000000PRJ9";

class ReceiptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mcp-receipts-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(root_ / ".kiv");
    auto store = store::opening::open_for_migration(root_ / ".kiv" / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
    ASSERT_TRUE(store_.connection.execute(
        "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,?1,'p',?2,'source_first')",
        std::string(kReceiptProject), root_.string()));
  }

  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                    std::string(kReceiptProject));
  }
  // The status of the identity's current receipt, "none" without one.
  std::string status(const std::string& client, const std::string& request_id) {
    auto receipt = store::mcp::read_operation_receipt(store_.connection, kReceiptProject, client, request_id);
    return receipt && *receipt ? (*receipt)->status : std::string("none");
  }

  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
  store::opening::StoreHandle store_;
};

}  // namespace kiv::mcp::requests::testing
