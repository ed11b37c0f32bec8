#pragma once
// Runs the one HTTP + WebSocket server of the program: port selection over
// the preferred port and the 19 above it, restart, and teardown. Used by the
// desktop application and by the headless relay alike. Beast stays out of
// this header.

#include "server/control_hub.hpp"
#include "server/net/server_options.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rc::server {

class HttpServer;
class WebSocketServer;

// True when the bind address and port may be tried (a trial bind succeeds).
// A bind address that is not an IP literal can never be used: false.
bool probePort(const std::string& bindAddress, std::uint16_t port);

// The ports tried for a preferred port: it and up to 19 above, never past 65535.
std::vector<std::uint16_t> candidatePorts(std::uint16_t preferredPort);

using PortProbe = std::function<bool(const std::string& bindAddress, std::uint16_t port)>;

class ServerHost {
public:
    ServerHost(ControlHub& hub, HubStats& stats);
    ~ServerHost();  // stopServer
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Stops any running server, then starts one on the first usable candidate
    // port; publishes HubStats::running/port. Returns whether a server runs.
    bool startServer(const std::string& bindAddress, std::uint16_t preferredPort);

    // Hub reset, server stopped and destroyed, HubStats marked down. Idempotent.
    void stopServer();

    // For the next startServer: server limits and timeouts, and the trial
    // bind (probePort unless replaced, e.g. to observe the candidates).
    void setServerOptions(const ServerOptions& options);
    void setPortProbe(PortProbe probe);

private:
    ControlHub& hub;
    HubStats& stats;
    ServerOptions options;
    PortProbe probe;
    std::unique_ptr<WebSocketServer> wsServer;
    std::unique_ptr<HttpServer> httpServer;
};

}  // namespace rc::server
