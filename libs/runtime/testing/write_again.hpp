// The new write a kill loop makes after a killed run was recovered: a work
// item created in the project's primary ledger, previewed and accepted as a
// user would, which every pending marker or intent on that ledger refuses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/work_create/work_creation.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::testing {

inline ::testing::AssertionResult create_work_again(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root,
                                                    const std::string& title = "Written after the recover") {
  const work_create::CreateWorkInput creation{.version = 1, .request_key = "write-again", .title = title};
  auto previewed = work_create::create_work(store, root, creation, false, std::nullopt, std::nullopt);
  if (!previewed) return ::testing::AssertionFailure() << "preview: " << previewed.error().display();
  auto created = work_create::create_work(store, root, creation, true,
                                          previewed->view["preview"]["fingerprint"].get<std::string>(),
                                          previewed->view["project_revision"].get<uint64_t>());
  if (!created) return ::testing::AssertionFailure() << "accept: " << created.error().display();
  if (created->view["status"] != "completed")
    return ::testing::AssertionFailure() << "accept: " << created->view.dump();
  return ::testing::AssertionSuccess();
}

}  // namespace kiv::runtime::testing
