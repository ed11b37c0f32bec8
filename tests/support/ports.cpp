/*
 * Finds free ports, keeps ports taken and tests whether a port answers, all with short blocking
 * socket calls. The search lets the system propose a base port, then has the server's own probe
 * try each port of the range. It reserves nothing: the range was free when probed, whereas a
 * PortHolder keeps its listeners open until it is destroyed.
 */
#include "tests/support/ports.hpp"

#include "server/net/relay_service.hpp"
#include "server/net/socket_options.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <list>

namespace rc::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::uint16_t freePortRange(int count, const std::string& address) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        net::io_context io;
        tcp::acceptor probe(io);
        boost::system::error_code ec;
        const tcp::endpoint any(net::ip::make_address(address, ec), 0);
        if (ec) {
            return 0;
        }
        probe.open(any.protocol(), ec);
        if (!ec) {
            probe.bind(any, ec);
        }
        if (ec) {
            continue;
        }
        const std::uint16_t base = probe.local_endpoint().port();
        // Closed before the trial binds below, which start with this very port.
        probe.close();
        // With a count of 10, base 64990 still passes and its last port is 64999; 64991 is dropped
        // for a new try.
        if (base + count > 65000) {
            continue;
        }
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            free = server::probePort(address, static_cast<std::uint16_t>(base + i));
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

struct PortHolder::State {
    net::io_context io;
    std::list<tcp::acceptor> held;
    bool ok = true;
};

PortHolder::PortHolder() : state(std::make_unique<State>()) {}

PortHolder::PortHolder(std::uint16_t port, const std::string& address) : PortHolder() { hold(port, address); }

PortHolder::~PortHolder() = default;

bool PortHolder::hold(std::uint16_t port, const std::string& address) {
    tcp::acceptor acceptor(state->io);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address(address, ec), port);
    if (!ec) {
        acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec) {
        // Like the server's listener, so that only a real listener blocks it.
        server::allowAddressReuse(acceptor, ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(8, ec);
    }
    if (ec) {
        // Stays false even if a later hold succeeds; listeners already held are kept.
        state->ok = false;
        return false;
    }
    state->held.push_back(std::move(acceptor));
    return true;
}

bool PortHolder::ok() const { return state->ok; }

// The system completes connections for a listening socket by itself, so a port held by a
// PortHolder, which never calls accept, counts too.
bool canConnect(std::uint16_t port) {
    net::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

}  // namespace rc::test
