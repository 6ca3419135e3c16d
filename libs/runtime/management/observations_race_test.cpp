// Two processes recording the same request at once, each through its own
// store handle: the request is recorded once, and the one that loses the race
// is answered with the recording the other made, not with a revision conflict.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/management/observations.hpp"
#include "runtime/testing/management_project.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::management {
namespace {

using core::Json;

constexpr int kRounds = 8;

// Runs in a forked child: opens its own handle, waits for the start signal on
// `start`, records once and writes "recorded", "replayed" or the error to `log`.
[[noreturn]] void record_in_child(const std::filesystem::path& root, const ManageWorkRequest& request,
                                  int start, const std::filesystem::path& log) {
  auto store = store::opening::open_for_write(root / source::snapshot::kStoreRelativePath);
  if (!store) ::_exit(2);
  char go = 0;
  if (::read(start, &go, 1) != 1) ::_exit(3);
  auto result = record_observations(*store, root, request);
  std::ofstream out(log);
  if (!result) {
    out << result.error().display() << "\n";
  } else {
    out << ((*result)["already_recorded"] == true ? "replayed" : "recorded") << "\n"
        << (*result)["event"]["id"].get<std::string>() << "\n";
  }
  out.flush();
  ::_exit(out ? 0 : 4);
}

class ManagementRecordingRace : public testing::ManagementProject {};

TEST_F(ManagementRecordingRace, TwoProcessesRecordingOneRequestKeyLeaveOneRecord) {
  const std::string session = start_session();
  const ManageWorkRequest base{.work = "W-1",
                               .session = session,
                               .expected_revision = revision(),
                               .contract_fingerprint = assessed()["contract_fingerprint"],
                               .observation = all_true()};
  // No connection of this process may be open across the fork.
  project.store = store::opening::StoreHandle();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ManageWorkRequest request = base;
    request.request_key = "race-" + std::to_string(round);
    {
      auto reader = store::opening::open_for_read(project.root() / source::snapshot::kStoreRelativePath);
      ASSERT_TRUE(reader) << reader.error().display();
      request.expected_revision = *reader->connection.query_value<uint64_t>(
          "SELECT project_revision FROM projects WHERE id=?1", project_id);
    }
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<std::filesystem::path> logs;
    for (int k = 0; k < 2; ++k) {
      logs.push_back(project.root() / ("race-" + std::to_string(k) + ".log"));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        record_in_child(project.root(), request, start[0], logs.back());
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::vector<std::string> outcomes;
    std::vector<std::string> event_ids;
    for (const auto& log : logs) {
      std::ifstream in(log);
      std::string outcome;
      std::string event_id;
      std::getline(in, outcome);
      std::getline(in, event_id);
      outcomes.push_back(outcome);
      event_ids.push_back(event_id);
    }
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"recorded", "replayed"}));
    EXPECT_EQ(event_ids[0], event_ids[1]) << "both answer the one record";

    auto reader = store::opening::open_for_read(project.root() / source::snapshot::kStoreRelativePath);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(*reader->connection.query_value<int64_t>(
                  "SELECT count(*) FROM events WHERE event_type='management.assessed' AND "
                  "json_extract(payload_json,'$.request_key')=?1",
                  request.request_key),
              1);
  }
}

}  // namespace
}  // namespace kiv::runtime::management
