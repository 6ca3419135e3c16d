// A handler's output kept in a text, for tests that run a handler in-process.
#pragma once

#include <string>
#include <string_view>

#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::testing {

class CapturedOutput final : public Output {
 public:
  core::Status write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kiv::cli::testing
