/*
 * Gives the codec the field layout of the three MCP records, and builds on their JSON forms to
 * screen a session binding and to fingerprint a tool call.
 */
#include "core/session/mcp_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

// The layout order is the element order of the array form and the order in which an error lists
// the expected fields, so moving a field changes both.
KIV_RECORD_LAYOUT(session::McpSessionBinding, .fields = {field<&R::client>(), field<&R::conversation>()});

KIV_RECORD_LAYOUT(session::McpWait,
                  .fields = {field<&R::id, AsUlid>(), field<&R::client>(), field<&R::session_id, AsUlid>(),
                             field<&R::checkpoint_id, AsUlid>(), field<&R::question>(), field<&R::status>(),
                             field<&R::reply>(), field<&R::created_at>(), field<&R::revision>()});

KIV_RECORD_LAYOUT(session::McpOperation,
                  .fields = {field<&R::id, AsUlid>(), field<&R::client>(), field<&R::request_id>(),
                             field<&R::tool>(), field<&R::fingerprint>(), field<&R::expected_revision>(),
                             field<&R::started_revision>(), field<&R::status>(), field<&R::result>(),
                             field<&R::is_error>()});

}  // namespace kiv::core::codec

namespace kiv::core::session {

Status validate_mcp_session_binding(const McpSessionBinding& binding) {
  // The screen returns first, so a binding that breaks both rules is reported as sensitive
  // content.
  KIV_TRY(secrets::reject_secret_record(codec::to_json(binding)));
  if (!text::is_bounded_without_control(binding.client, kMaxClientBytes) ||
      !text::is_bounded_without_control(binding.conversation, kMaxConversationBytes))
    return fail(Error::invalid_input(std::string(kInvalidBindingIdentity)));
  return {};
}

std::string argument_fingerprint(std::string_view tool, const Json& arguments) {
  // Wrapping both in one object keeps the tool name apart from the arguments, and key order in the
  // caller's arguments does not affect the digest.
  const Json pair{{"arguments", arguments}, {"tool", std::string(tool)}};
  return hash::sha256_hex(json::compact(pair));
}

}  // namespace kiv::core::session
