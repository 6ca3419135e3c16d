// One registered source as the project manifest declares it.
#pragma once

#include <optional>
#include <string>

#include "core/json/value.hpp"

namespace kiv::source::manifest {

struct SourceSpec {
  std::string domain;
  std::string role;
  std::optional<std::string> path;
  std::optional<std::string> locator;
  std::string adapter;
  core::Json options = core::Json::object();  // the entry's `options` table
};

}  // namespace kiv::source::manifest
