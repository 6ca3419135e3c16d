// Store calls of the server alone: a conversation's binding to its session is kept per client of the server.
#include "kiv-mcp/lifecycle/conversation_binding.hpp"

#include <utility>

#include "core/ulid.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/read_opening.hpp"
#include "store/mcp/bound_sessions.hpp"

namespace kiv::mcp::lifecycle {
namespace {

using core::Json;

// A tool without a table row does not bind. One that binds keeps its `conversation` argument
// untouched, even a null one, because the resolver below skips it.
bool binds_its_conversation(const tools::CalledTool& tool) {
  return tool.row && tool.row->conversation == tools::Conversation::Binds;
}

// Shared context is compiled for a session, or for work explicitly detached from one.
core::Status check_compilation_rule(const tools::CalledTool& tool, const Json& arguments) {
  // Tools other than the context compiler pass at once. For that one, a non-null session is
  // enough; otherwise `detached` must be the boolean true, not the text "true", and `work` must be
  // a string.
  if (tool.operation() != tools::Operation::ContextCompile) return {};
  auto session = arguments.find("session");
  if (session != arguments.end() && !session->is_null()) return {};
  auto detached = arguments.find("detached");
  auto work = arguments.find("work");
  if (detached != arguments.end() && *detached == true && work != arguments.end() && work->is_string())
    return {};
  return core::fail(
      core::Error::invalid_input("shared context needs a session/conversation, or explicit detached work"));
}

struct OpenedProject {
  store::opening::StoreHandle store;
  std::string project_id;
};

// A read in place, as the call's own read opens it: the server's kept read connection serves it, with no
// connection opened and no schema read again for the binding alone.
core::Result<OpenedProject> open_project(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(runtime::RecordedRead read,
                 runtime::open_recorded_read(root, database, runtime::ReadHold::Held));
  // The store handle moves out with the project id, so the caller owns the handle for both binding
  // lookups.
  return OpenedProject{std::move(read.store), std::move(read.project.id)};
}

}  // namespace

bool session_selector_differs(const std::string& session_id, const Json& selector) {
  if (selector.is_null()) return false;
  return !(selector.is_string() && selector.get_ref<const std::string&>() == session_id);
}

bool binding_client_differs(std::string_view client, const core::session::McpSessionBinding& binding) {
  // Compares the exact text, so "Alice" and "alice" are different clients.
  return binding.client != client;
}

core::Error invalid_session_error(const Json& selector) {
  return args::not_an_identifier("invalid session identifier", "session", selector);
}

core::Status resolve_conversation_binding(const std::filesystem::path& root, const tools::CalledTool& tool,
                                          Json& arguments, std::optional<std::string_view> client) {
  // A null `conversation`, which every schema that takes one allows, is no selector at all.
  if (!binds_its_conversation(tool) && arguments.is_object()) {
    auto given = arguments.find("conversation");
    if (given != arguments.end() && given->is_null()) arguments.erase(given);
  }
  const bool has_conversation =
      !binds_its_conversation(tool) && arguments.is_object() && arguments.contains("conversation");
  // Looks the member up at each call, because `arguments` changes in between; a null session
  // counts as none. The pointer leads into `arguments` and must not be used after a change to it.
  auto given_session = [&]() -> const Json* {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find("session");
    return it == arguments.end() || it->is_null() ? nullptr : &*it;
  };
  if (!has_conversation) {
    // On stdio without a conversation there is nothing to resolve, so the project is not opened.
    if (!client) return {};
    if (given_session() == nullptr) return check_compilation_rule(tool, arguments);
  }
  KIV_TRY_ASSIGN(OpenedProject opened, open_project(root));
  if (has_conversation) {
    // The member is taken out before anything else is checked: the argument records refuse a
    // `conversation` they do not know, so it must not stay beside the session that replaces it.
    Json conversation = std::move(arguments["conversation"]);
    arguments.erase("conversation");
    if (!conversation.is_string())
      return core::fail(core::Error::invalid_input(std::string(kConversationType)));
    const core::session::McpSessionBinding binding{std::string(client.value_or(kLocalClient)),
                                                   conversation.get<std::string>()};
    KIV_TRY_ASSIGN(const std::optional<store::sessions::SessionRecord> bound,
                   store::mcp::find_bound_session(opened.store, opened.project_id, binding));
    if (!bound) return core::fail(core::Error::not_found("MCP conversation binding"));
    // A session given beside the conversation must be the very one bound to it; an absent or null
    // one is filled in below.
    if (const Json* session = given_session(); session && session_selector_differs(bound->id, *session))
      return core::fail(core::Error::rule_violation("conversation and session selectors disagree"));
    arguments["session"] = bound->id;
    if (!client) return {};
  }
  // From here on `client` is set and `session` is present and not null: each path without them has
  // returned above. The dereference of `client` below relies on this.
  const Json& session = arguments["session"];
  if (!session.is_string()) return core::fail(invalid_session_error(session));
  const std::string& id = session.get_ref<const std::string&>();
  if (!core::ulid::is_valid(id)) return core::fail(invalid_session_error(session));
  // Also run for a session just found through its conversation, so both ways of naming a session
  // meet the same client check. A session with no binding is refused like one bound to another
  // client.
  KIV_TRY_ASSIGN(const std::optional<core::session::McpSessionBinding> binding,
                 store::mcp::load_session_binding(opened.store, opened.project_id, id));
  if (!binding || binding_client_differs(*client, *binding))
    return core::fail(core::Error::rule_violation("session access denied for this client"));
  return check_compilation_rule(tool, arguments);
}

}  // namespace kiv::mcp::lifecycle
