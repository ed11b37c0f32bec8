#pragma once
// For code that drives its own io_context and measures its own timing (the
// relay bench): connect and opening handshake of a Beast WebSocket stream
// on loopback, blocking.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <string>

namespace rc::test {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Throws boost::system::system_error when the connection or the handshake
// fails. `noDelay` turns Nagle's algorithm off, for latency figures.
void connectBlocking(WebSocketStream& ws, std::uint16_t port, const std::string& path, bool noDelay = true);

}  // namespace rc::test
