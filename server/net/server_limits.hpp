#pragma once
// Limits and timeouts of the HTTP + WebSocket server. The defaults are the
// program's; tests shorten the timeouts to keep their runs quick.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace rc::server {

struct ServerLimits {
    // An HTTP connection that sends no new request for this long is closed.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // Limit for writing one HTTP response.
    std::chrono::milliseconds responseTimeout{30000};
    // Limit for the WebSocket opening and closing handshakes.
    std::chrono::milliseconds handshakeTimeout{5000};
    // A WebSocket peer is looked at every half of this: one that has sent
    // nothing since the last look is pinged, and one that has still sent
    // nothing (not even the pong) at the next look is dropped.
    std::chrono::milliseconds webSocketIdleTimeout{20000};
    // How long stop waits for WebSocket closing handshakes before cutting
    // the remaining connections.
    std::chrono::milliseconds stopGrace{2000};
    // Bytes queued for one WebSocket peer that is not reading; past this the
    // connection is closed with 1008.
    std::size_t maxPendingWriteBytes = std::size_t{1} << 20;
    // No route takes a body: a request that declares one is refused.
    std::size_t maxRequestHeaderBytes = 8192;
    // Open connections from one remote address; past it a new one is closed
    // at once, and other addresses keep being served.
    std::size_t maxConnectionsPerAddress = 64;
    // Open connections in all; 0 takes it from the process's descriptor
    // limit, leaving room for the rest of the program.
    std::size_t maxConnections = 0;
};

// Descriptors kept for the program itself (window system, files, threads)
// when the connection cap comes from the descriptor limit.
inline constexpr std::size_t kReservedDescriptors = 128;
// The cap when the system sets no descriptor limit.
inline constexpr std::size_t kDefaultMaxConnections = 4096;

// The total connection cap for `limits` under a descriptor limit (0: none).
std::size_t connectionCap(const ServerLimits& limits, std::uint64_t descriptorLimit);

}  // namespace rc::server
