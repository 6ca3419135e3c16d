// The room an answer is built in. The handler asks for it as the answer
// grows, before it keeps what it built: over stdio a fixed bound, over HTTP
// a share of the room of the client's answers, which every request of that
// client running at once takes from.
#pragma once

#include <cstddef>

namespace kiv::mcp::protocol {

class AnswerRoom {
 public:
  virtual ~AnswerRoom() = default;
  // Grows the room to `bytes` in all; false, and the room as it was, when it
  // cannot grow so far.
  virtual bool reserve(size_t bytes) = 0;
  // The most the room could be now: what the refusal of an answer past it names.
  virtual size_t bound() const = 0;
};

class FixedAnswerRoom final : public AnswerRoom {
 public:
  explicit FixedAnswerRoom(size_t bytes) : bytes_(bytes) {}
  bool reserve(size_t bytes) override { return bytes <= bytes_; }
  size_t bound() const override { return bytes_; }

 private:
  size_t bytes_;
};

}  // namespace kiv::mcp::protocol
