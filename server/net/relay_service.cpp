#include "server/net/relay_service.hpp"

#include "server/net/http_server.hpp"
#include "server/net/hub_routes.hpp"
#include "server/net/socket_options.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace rc::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::uint16_t lastCandidatePort(std::uint16_t preferredPort) {
    return static_cast<std::uint16_t>(std::min(65535u, preferredPort + kCandidatePortCount - 1));
}

std::vector<std::uint16_t> candidatePorts(std::uint16_t preferredPort) {
    if (preferredPort == 0) {
        return {0};  // the system chooses
    }
    std::vector<std::uint16_t> ports;
    for (unsigned port = preferredPort; port <= lastCandidatePort(preferredPort); ++port) {
        ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

bool probePort(const std::string& bindAddress, std::uint16_t port) {
    boost::system::error_code ec;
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
    boost::system::error_code ignored;
    allowAddressReuse(socket, ignored);
    socket.bind(endpoint, ec);
    socket.close(ignored);
    return !ec;
}

RelayService::RelayService() : RelayService(Options{}) {}

RelayService::RelayService(Options o) : options(std::move(o)) {}

RelayService::~RelayService() { stop(); }

bool RelayService::start(const std::string& bindAddress, std::uint16_t preferredPort) {
    if (options.hubThread) {
        controlHub.start();
    }
    stopServer();
    const auto probe = [this, &bindAddress](std::uint16_t port) {
        return options.probe ? options.probe(bindAddress, port) : probePort(bindAddress, port);
    };
    failure = StartFailure::none;
    for (std::uint16_t candidate : candidatePorts(preferredPort)) {
        if (!probe(candidate)) {
            continue;
        }
        server = std::make_unique<HttpServer>(bindAddress, candidate, options.limits);
        addHubRoutes(*server, controlHub, &livePairing, &channels);
        server->setupRoutes();
        server->start();
        if (server->isRunning()) {
            // The HTTP port's number where UDP has it free. Without it the
            // relay still serves: offers are refused.
            channels.start(server->worker(), bindAddress, server->boundPort());
            liveStats.running.store(true);
            liveStats.port.store(server->boundPort());
            return true;
        }
        // Taken between the probe and the start: try the next one.
        server.reset();
    }
    liveStats.running.store(false);
    liveStats.port.store(0);
    // A port the system chooses tells a taken port from an address that is
    // not this computer's.
    failure = probePort(bindAddress, 0) ? StartFailure::ports : StartFailure::bindAddress;
    return false;
}

void RelayService::stop() {
    controlHub.stop();
    stopServer();
}

void RelayService::stopServer() {
    // The hub forgets every connection before the server closes them.
    controlHub.reset();
    // On the worker, which still runs.
    channels.stop();
    if (server) {
        server->stop();
        server.reset();
    }
    liveStats.running.store(false);
    liveStats.port.store(0);
}

}  // namespace rc::server
