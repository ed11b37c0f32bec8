#pragma once
// The program's one HTTP + WebSocket server: a listening socket, one thread
// that accepts and one worker thread on which every HTTP and WebSocket
// handler runs, one at a time. Beast stays in the .cpp files.

#include "server/control_hub.hpp"
#include "server/net/http_routes.hpp"
#include "server/net/server_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace rc::server {

// What an upgrade request shows an accept check.
struct UpgradeRequest {
    std::string_view path;
    std::string_view host;    // Host header; empty when absent
    std::string_view origin;  // Origin header; empty when absent
    bool hasOrigin = false;
    std::string_view query;          // the target after "?"; empty when none
    std::string_view remoteAddress;  // the peer's IP address as text
};

// An admission check's answer for an upgrade acceptUpgrade let through.
struct Admission {
    // Nonzero: the handshake completes, then the server closes with this
    // code (the application range, 4000-4999) and `reason`, so that a
    // browser can tell a refusal from a network failure.
    std::uint16_t refuseCode = 0;
    std::string reason;
    std::string note;  // given to onAdmitted with the connection
};

// Handlers of one WebSocket path. They run on the worker thread; the
// Connection stays valid until onClose has returned.
struct WebSocketRoute {
    std::size_t maxMessageBytes = kMaxMessageBytes;
    // A longer message, up to this many bytes, is handed on only when
    // takesLongMessage says so; any other closes the connection with 1009,
    // as one past maxMessageBytes does without it (zero: none is read).
    std::size_t maxLongMessageBytes = 0;
    std::function<bool(std::string_view)> takesLongMessage;
    std::function<bool(const UpgradeRequest&)> acceptUpgrade;  // empty: accept all; false: 403
    std::function<Admission(const UpgradeRequest&)> admit;  // empty: all admitted
    // Once the handshake is done, before onOpen, with admit's note; a refusal
    // closes the connection instead of opening it (no onOpen, no onClose).
    std::function<Admission(Connection*, const std::string& note)> onAdmitted;
    std::function<void(Connection*)> onOpen;
    std::function<void(Connection*, std::string_view)> onMessage;  // text and binary alike
    std::function<void(Connection*)> onClose;
    // Every connection is pinged this often (zero: never) with a payload of
    // its own; each matching pong reports the round trip.
    std::chrono::milliseconds roundTripInterval{0};
    std::function<void(Connection*, std::chrono::nanoseconds)> onRoundTrip;
};

class HttpServer {
public:
    // Opens no socket; port 0 lets the system choose (see boundPort).
    HttpServer(std::string bindAddress, std::uint16_t port, ServerLimits limits = {});
    ~HttpServer();  // stop
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes are registered before start and never changed afterwards.
    void setupRoutes();  // GET /api/ping, / and /<path>
    void addWebSocketRoute(std::string path, WebSocketRoute route);
    // A GET (and HEAD) of exactly `path`, answered on the worker thread.
    void addGetRoute(std::string path, std::function<HttpResponse()> answer);

    // Binds and listens on the caller's thread, then starts the threads. A
    // bind address that is not an IP literal, or a failed bind or listen,
    // leaves the server stopped. Does nothing when running.
    void start();
    bool isRunning() const;

    // Closes every WebSocket with 1000 (waiting at most stopGrace for the
    // closing handshakes), every HTTP connection and the listener, and joins
    // both threads. Does nothing when stopped.
    void stop();

    // The worker's context, for what runs beside the sessions on their
    // thread (the data channel's socket); its thread runs while isRunning.
    boost::asio::io_context& worker();

    const std::string& bindAddress() const;
    std::uint16_t port() const;       // as given to the constructor
    std::uint16_t boundPort() const;  // the port listened on; 0 when not running

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace rc::server
