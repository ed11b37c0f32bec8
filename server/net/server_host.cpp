/*
 * Finds a usable port by trial bind and runs the HTTP server with its WebSocket routes there. A
 * start first tears down the previous server, then takes the candidates in order, probing each
 * before a real start, until one runs. The outcome is published in the shared stats, which a stop
 * or a failed start sets back to not running and port 0.
 */
#include "server/net/server_host.hpp"

#include "server/net/http_server.hpp"
#include "server/net/socket_options.hpp"
#include "server/net/websocket_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace rc::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned kCandidateCount = 20;

}  // namespace

bool probePort(const std::string& bindAddress, std::uint16_t port) {
    boost::system::error_code ec;
    // An empty address means every IPv4 interface.
    const net::ip::address address = net::ip::make_address(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
    if (ec) {
        // Not an IP literal: the server could never listen on it, so no
        // candidate is worth a start attempt.
        return false;
    }
    net::io_context context;
    tcp::socket socket(context);
    const tcp::endpoint endpoint(address, port);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
        return false;
    }
    // Kept apart from ec, so that closing the socket cannot overwrite the bind's result.
    boost::system::error_code ignored;
    allowAddressReuse(socket, ignored);
    socket.bind(endpoint, ec);
    socket.close(ignored);
    return !ec;
}

std::vector<std::uint16_t> candidatePorts(std::uint16_t preferredPort) {
    if (preferredPort == 0) {
        return {0};  // the system chooses
    }
    std::vector<std::uint16_t> ports;
    // The counter is wider than 16 bits so it can pass 65535 and end the loop; 65530 yields six
    // ports, 65530 to 65535.
    for (unsigned port = preferredPort; port < preferredPort + kCandidateCount && port <= 65535; ++port) {
        ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

ServerHost::ServerHost(ControlHub& h, HubStats& s) : hub(h), stats(s) {}

ServerHost::~ServerHost() { stopServer(); }

void ServerHost::setServerOptions(const ServerOptions& o) { options = o; }

void ServerHost::setPortProbe(PortProbe p) { probe = std::move(p); }

bool ServerHost::startServer(const std::string& bindAddress, std::uint16_t preferredPort) {
    // Comes before the probing: a server still listening on the preferred port would make its
    // trial bind fail.
    stopServer();
    for (std::uint16_t candidate : candidatePorts(preferredPort)) {
        const bool usable = probe ? probe(bindAddress, candidate) : probePort(bindAddress, candidate);
        if (!usable) {
            continue;
        }
        httpServer = std::make_unique<HttpServer>(bindAddress, candidate, options);
        wsServer = std::make_unique<WebSocketServer>(*httpServer, hub);
        wsServer->setupRoutes();
        httpServer->setupRoutes();
        httpServer->start();
        if (httpServer->isRunning()) {
            stats.running.store(true);
            // The bound port, not the candidate, which is 0 when the system chooses.
            stats.port.store(httpServer->boundPort());
            return true;
        }
        // Taken between the probe and the start: try the next one.
        httpServer.reset();
        wsServer.reset();
    }
    stats.running.store(false);
    stats.port.store(0);
    return false;
}

void ServerHost::stopServer() {
    // The hub forgets every connection before the server closes them.
    hub.reset();
    // Null on a first start or a repeated stop; the hub reset and the stats update happen
    // regardless.
    if (httpServer) {
        httpServer->stop();
        httpServer.reset();
    }
    wsServer.reset();
    stats.running.store(false);
    stats.port.store(0);
}

}  // namespace rc::server
