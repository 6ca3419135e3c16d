#include "core/session/mcp_records.hpp"

#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<McpSessionBinding>& record_spec<McpSessionBinding>() {
  static const RecordSpec<McpSessionBinding> spec{
      .name = "McpSessionBinding",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&McpSessionBinding::client>("client"),
              field<&McpSessionBinding::conversation>("conversation"),
          },
  };
  return spec;
}

template <>
const RecordSpec<McpWait>& record_spec<McpWait>() {
  static const RecordSpec<McpWait> spec{
      .name = "McpWait",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&McpWait::id, AsUlid>("id"),
              field<&McpWait::client>("client"),
              field<&McpWait::session_id, AsUlid>("session_id"),
              field<&McpWait::checkpoint_id, AsUlid>("checkpoint_id"),
              field<&McpWait::question>("question"),
              field<&McpWait::status>("status"),
              field<&McpWait::reply>("reply"),
              field<&McpWait::created_at>("created_at"),
              field<&McpWait::revision>("revision"),
          },
  };
  return spec;
}

template <>
const RecordSpec<McpOperation>& record_spec<McpOperation>() {
  static const RecordSpec<McpOperation> spec{
      .name = "McpOperation",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&McpOperation::id, AsUlid>("id"),
              field<&McpOperation::client>("client"),
              field<&McpOperation::request_id>("request_id"),
              field<&McpOperation::tool>("tool"),
              field<&McpOperation::fingerprint>("fingerprint"),
              field<&McpOperation::expected_revision>("expected_revision"),
              field<&McpOperation::started_revision>("started_revision"),
              field<&McpOperation::status>("status"),
              field<&McpOperation::result>("result"),
              field<&McpOperation::is_error>("is_error"),
          },
  };
  return spec;
}

Result<McpSessionBinding> mcp_session_binding_from_json(const Json& v) { return read<McpSessionBinding>(v); }
Result<McpWait> mcp_wait_from_json(const Json& v) { return read<McpWait>(v); }
Result<McpOperation> mcp_operation_from_json(const Json& v) { return read<McpOperation>(v); }
Json encode_mcp_session_binding(const McpSessionBinding& b) { return to_json(b); }
Json mcp_wait_to_json(const McpWait& w) { return to_json(w); }
Json mcp_operation_to_json(const McpOperation& o) { return to_json(o); }

}  // namespace kiv::core::codec

namespace kiv::core::binding {

Status validate_mcp_session_binding(const McpSessionBinding& binding) {
  KIV_TRY(secrets::reject_secret_record(codec::encode_mcp_session_binding(binding)));
  if (!text::is_bounded_without_control(binding.client, kMaxClientBytes) ||
      !text::is_bounded_without_control(binding.conversation, kMaxConversationBytes))
    return fail(Error::invalid_input("invalid MCP client/conversation identity"));
  return {};
}

}  // namespace kiv::core::binding
