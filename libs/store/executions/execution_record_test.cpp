/*
 * Checks the JSON form of a supervisor's result and of a live worker's probe reply, both as round
 * trips and through tables of faulty texts. The expected messages carry exact columns, so changing
 * a sample string or its spacing shifts the numbers in the cases built on it.
 */
#include "store/executions/execution_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"

namespace kiv::store::executions {
namespace {

// The result file as the supervisor writes it, with one member replaced or added.
std::string result_text(std::string_view tail = {}) {
  // The closing brace is added last, so a tail must bring its own leading comma.
  std::string text =
      R"({"execution_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","nonce":"01ARZ3NDEKTSV4RRFFQ69G5FAW",)"
      R"("finished_at":1700000000000,"success":false,"exit_code":2,"signal":null,"error":null)";
  text += tail;
  return text + "}";
}

TEST(ExecutionResultFile, ReadsWhatTheSupervisorWritesAndNamesEachFault) {
  const ExecutionResult written{"01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                "01ARZ3NDEKTSV4RRFFQ69G5FAW",
                                1700000000000,
                                false,
                                2,
                                std::nullopt,
                                "worker lost"};
  // The compact and the indented form must both read back to the same value.
  for (const std::string& text : {core::codec::to_text(written), core::codec::to_pretty_text(written)}) {
    auto read = core::codec::read_text<ExecutionResult>(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, written);
  }

  // The array form, with values in layout order and the closing bracket left off, so that a case
  // can close, shorten or extend it.
  const std::string seven =
      R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","01ARZ3NDEKTSV4RRFFQ69G5FAW",5,true,0,null,null)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The shortened array loses its last null and is reported at its closing bracket, column 73. An
  // eighth element is reported as trailing characters, not as a wrong length. The value 2147483648
  // is one above the largest int32_t, and the 16 characters removed for success include its comma,
  // so the text stays valid JSON.
  const Case cases[] = {
      {result_text(), "(read)"},
      {seven + "]", "(read)"},
      {result_text(R"(,"pid":7)"),
       "unknown field `pid`, expected one of `execution_id`, `nonce`, `finished_at`, `success`, `exit_code`, "
       "`signal`, `error` at line 1 column 172"},
      {seven.substr(0, seven.rfind(',')) + "]",
       "invalid length 6, expected struct ExecutionResult with 7 elements at line 1 column 73"},
      {seven + ",1]", "trailing characters at line 1 column 79"},
      {result_text().replace(result_text().find("\"exit_code\":2"), 13, "\"exit_code\":2147483648"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 148"},
      {result_text().replace(result_text().find("\"success\":false,"), 16, ""),
       "missing field `success` at line 1 column 151"},
  };
  // A successful read is turned into "(read)", which lets one table hold both good and faulty
  // texts.
  for (const auto& c : cases) {
    auto read = core::codec::read_text<ExecutionResult>(c.text);
    EXPECT_EQ(read ? "(read)" : read.error().display(), c.message) << c.text;
  }
}

std::string probe_text(std::string_view members) {
  return std::string(R"({"execution_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","nonce":"01ARZ3NDEKTSV4RRFFQ69G5FAW")") +
         std::string(members) + "}";
}

TEST(ExecutionProbeReplyText, ReadsALiveWorkersAnswerAndNamesEachFault) {
  // Uses the largest uint32_t as worker pid and a negative time, which the codec must carry
  // unchanged.
  const ExecutionProbeReply reply{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAW", 4294967295u, 12,
                                  -5};
  // A newline after the reply is accepted, while a second JSON value after it, as in the "{}" case
  // below, is refused.
  auto read = core::codec::read_text<ExecutionProbeReply>(core::codec::to_text(reply) + "\n");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, reply);

  struct Case {
    std::string text;
    std::string message;
  };
  // When several fields are missing, the first in layout order is named: with only observed_at
  // given, the message speaks of worker_pid and not of child_pid.
  const Case cases[] = {
      {probe_text(R"(,"worker_pid":1,"child_pid":null,"observed_at":5)"),
       "invalid type: null, expected u32 at line 1 column 113"},
      {probe_text(R"(,"worker_pid":-1,"child_pid":2,"observed_at":5)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 97"},
      {probe_text(R"(,"worker_pid":1,"child_pid":2)"), "missing field `observed_at` at line 1 column 111"},
      {probe_text(R"(,"observed_at":5)"), "missing field `worker_pid` at line 1 column 98"},
      {probe_text(R"(,"worker_pid":1,"child_pid":2,"observed_at":5,"pid":3)"),
       "unknown field `pid`, expected one of `execution_id`, `nonce`, `worker_pid`, `child_pid`, "
       "`observed_at` at "
       "line 1 column 132"},
      {probe_text(R"(,"worker_pid":1,"child_pid":2,"observed_at":5)") + "{}",
       "trailing characters at line 1 column 128"},
      {R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","01ARZ3NDEKTSV4RRFFQ69G5FAW",1,2])",
       "invalid length 4, expected struct ExecutionProbeReply with 5 elements at line 1 column 63"},
  };
  for (const auto& c : cases) {
    auto r = core::codec::read_text<ExecutionProbeReply>(c.text);
    EXPECT_EQ(r ? "(read)" : r.error().display(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kiv::store::executions
