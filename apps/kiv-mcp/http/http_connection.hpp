// The connections of the HTTP endpoint. cpp-httplib parses and routes each
// request; this server runs the connection around it, for two things the
// library does not give:
//  - the first `Origin` field as the client sent it. The library's header
//    parser drops a field whose value is empty and decodes %-escapes, and the
//    Origin rule needs the exact bytes, an empty value included;
//  - ending a connection after an answer that leaves the request body unread
//    (a refused request, a body over the limit), instead of reading that body
//    as the next request. The connection lingers briefly after the answer so
//    that a client still sending reads the answer rather than a reset.
#pragma once

#include <httplib.h>

namespace kiv::mcp::http {

class ConnectionServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Ends the connection of the request being answered on this thread once `res`
// is written, and says so in its `Connection` header. Only for handlers of a
// ConnectionServer.
void close_connection_after(httplib::Response& res);

}  // namespace kiv::mcp::http
