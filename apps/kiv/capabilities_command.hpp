// `kiv capabilities`: what this build offers a host, answered before any
// project is looked at. The whole answer is fixed data of the build; a host
// may name the capabilities it depends on and is refused unless all are here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli {

inline constexpr uint32_t kHostProtocolVersion = 1;

struct CapabilitiesInput {
  uint32_t protocol_version = kHostProtocolVersion;
  std::vector<std::string> require;  // in command-line order, never split
  bool operator==(const CapabilitiesInput&) const = default;
};

namespace capabilities_grammar {
inline constexpr core::args::Option kOptions[] = {
    {.name = "protocol-version",
     .kind = core::args::ValueKind::Unsigned,
     .value_name = "PROTOCOL_VERSION",
     .help = "Version of the capability negotiation contract, not the program version",
     .default_value = core::args::decimal<kHostProtocolVersion>,
     .max = UINT32_MAX},
    {.name = "require",
     .value_name = "REQUIRED",
     .help = "Require an available capability. Repeat for each prerequisite",
     .repeatable = true},
};
}  // namespace capabilities_grammar

inline constexpr core::args::Command kCapabilitiesCommand{
    .name = "capabilities",
    .about = "Negotiate host capabilities without opening a project or its database",
    .options = capabilities_grammar::kOptions,
};

// One source adapter as hosts see it: {id, lossless_field_write, read, write_mode}.
core::Json adapter_capability_row(std::string_view adapter_id);

// The JSON answer of a successful negotiation.
core::Json capabilities_json();

core::Status run_capabilities(Frame& frame, const CapabilitiesInput& input);

}  // namespace kiv::cli

namespace kiv::core::codec {
KIV_RECORD(cli::CapabilitiesInput);
}  // namespace kiv::core::codec
