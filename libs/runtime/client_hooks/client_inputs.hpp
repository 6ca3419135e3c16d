// What `kiv client bind`, `progress`, `show` and `install` are asked: one member per
// option of the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::client_hooks {

// The model a bind records when the host names none.
inline constexpr std::string_view kUnreportedModel = "not-reported";

// A conversation to bind to the session it works in on `work`.
struct ClientBindInput {
  std::string client;
  std::string external_session;
  std::string work;                         // work item external key
  std::optional<std::string> session;       // explicit session (ULID)
  std::optional<std::string> from_session;  // predecessor to resume (ULID)
  std::string model{kUnreportedModel};
};

// The next action, digest and open loops a bound conversation records.
struct ClientProgressInput {
  std::string client;
  std::string external_session;
  std::string next_action;
  std::optional<std::string> digest;
  std::vector<std::string> open_loop;
  bool clear_open_loops = false;
};

struct ClientShowInput {
  std::string client;
  std::string external_session;
};

// The host whose hooks to install for `work`, previewed unless `accept`.
struct ClientInstallInput {
  std::string client;
  std::string work;
  bool accept = false;
};

}  // namespace kiv::runtime::client_hooks

namespace kiv::core::codec {
KIV_RECORD(runtime::client_hooks::ClientBindInput);
KIV_RECORD(runtime::client_hooks::ClientProgressInput);
KIV_RECORD(runtime::client_hooks::ClientShowInput);
KIV_RECORD(runtime::client_hooks::ClientInstallInput);
}  // namespace kiv::core::codec
