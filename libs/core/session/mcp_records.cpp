#include "core/session/mcp_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(McpSessionBinding,
                  .fields = {field<&McpSessionBinding::client>(), field<&McpSessionBinding::conversation>()});

KIV_RECORD_LAYOUT(McpWait,
                  .fields = {field<&McpWait::id, AsUlid>(), field<&McpWait::client>(),
                             field<&McpWait::session_id, AsUlid>(), field<&McpWait::checkpoint_id, AsUlid>(),
                             field<&McpWait::question>(), field<&McpWait::status>(), field<&McpWait::reply>(),
                             field<&McpWait::created_at>(), field<&McpWait::revision>()});

KIV_RECORD_LAYOUT(McpOperation,
                  .fields = {field<&McpOperation::id, AsUlid>(), field<&McpOperation::client>(),
                             field<&McpOperation::request_id>(), field<&McpOperation::tool>(),
                             field<&McpOperation::fingerprint>(), field<&McpOperation::expected_revision>(),
                             field<&McpOperation::started_revision>(), field<&McpOperation::status>(),
                             field<&McpOperation::result>(), field<&McpOperation::is_error>()});

}  // namespace kiv::core::codec

namespace kiv::core::binding {

Status validate_mcp_session_binding(const McpSessionBinding& binding) {
  KIV_TRY(secrets::reject_secret_record(codec::to_json(binding)));
  if (!text::is_bounded_without_control(binding.client, kMaxClientBytes) ||
      !text::is_bounded_without_control(binding.conversation, kMaxConversationBytes))
    return fail(Error::invalid_input("invalid MCP client/conversation identity"));
  return {};
}

}  // namespace kiv::core::binding
