// Reading a browser's request from its connection, as the local server does:
// one request per connection, read until its header is whole, bounded in
// bytes and time (server/limits.h), and, for a POST whose body did not come
// with its header, one more read for the body. What the text means is
// http_request.h's part.
//
// Threading: the connection's own thread; each call blocks up to
// kHeaderTimeoutMs or kRequestTimeoutMs, or less when the socket is aborted.
#pragma once

#include <string>

#include "platform/socket.h"
#include "server/limits.h"

namespace ps5x::server {

// Reads until the request is complete (RequestComplete: the header's blank
// line, or the end of a request line without " HTTP/"), kRequestBufferSize
// bytes or timeoutMs; answers the text up to its first NUL (empty when the client
// sent nothing or went away).
std::string ReadRequest(platform::StreamSocket& socket, int timeoutMs = kHeaderTimeoutMs);

// The second read of a POST whose body did not come with its header
// (ParsedRequest::NeedsBody): one read of up to kRequestBufferSize bytes
// within kRequestTimeoutMs; its text up to the first NUL, empty when nothing
// came.
std::string ReadLateBody(platform::StreamSocket& socket);

}  // namespace ps5x::server
