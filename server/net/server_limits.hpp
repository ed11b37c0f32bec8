#pragma once
// Limits and timeouts of the HTTP + WebSocket server. The defaults are the
// program's; tests shorten the timeouts to keep their runs quick.

#include <chrono>
#include <cstddef>

namespace rc::server {

struct ServerLimits {
    // An HTTP connection that sends no new request for this long is closed.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // Limit for writing one HTTP response.
    std::chrono::milliseconds responseTimeout{30000};
    // Limit for the WebSocket opening and closing handshakes.
    std::chrono::milliseconds handshakeTimeout{5000};
    // A WebSocket peer that sends nothing for half this time is pinged; one
    // that still sends nothing (not even the pong) by the end is dropped.
    std::chrono::milliseconds webSocketIdleTimeout{20000};
    // How long stop waits for WebSocket closing handshakes before cutting
    // the remaining connections.
    std::chrono::milliseconds stopGrace{2000};
    // Bytes queued for one WebSocket peer that is not reading; past this the
    // connection is closed with 1008.
    std::size_t maxPendingWriteBytes = std::size_t{1} << 20;
    std::size_t maxRequestHeaderBytes = 8192;
    std::size_t maxRequestBodyBytes = 1024;
};

}  // namespace rc::server
