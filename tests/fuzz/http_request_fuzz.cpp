// Arbitrary bytes through the server's real request path: the header reader
// with the server's limits, the decision over the routes, and the answer as
// it would be written. Requests follow one another as on a keep-alive
// connection, from an in-memory stream.

#include "server/net/hub_routes.hpp"
#include "server/net/http_routes.hpp"
#include "server/net/server_state.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

namespace {

using namespace rc::server;
using namespace rc::server::detail;

class MemoryStream {
public:
    using executor_type = net::any_io_executor;

    explicit MemoryStream(std::string_view bytes) : rest(bytes) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (rest.empty()) {
            ec = net::error::eof;
            return 0;
        }
        // Small, uneven pieces, as a network delivers them.
        const std::size_t piece = 1 + rest.size() % 97;
        const std::size_t n = net::buffer_copy(buffers, net::buffer(rest.data(), std::min(piece, rest.size())));
        rest.remove_prefix(n);
        ec = {};
        return n;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    std::string_view rest;
};

ServerState& state() {
    static ServerState* shared = [] {
        static net::io_context worker;  // never run: no session starts here
        auto* s = new ServerState(ServerLimits{}, 16, worker);
        s->getRoute = &routeGet;
        WebSocketRoute controller;
        controller.acceptUpgrade = [](const UpgradeRequest& r) {
            return controllerUpgradeAllowed(r.origin, r.hasOrigin, r.host);
        };
        s->webSocketRoutes.emplace("/ws/controller", std::move(controller));
        s->webSocketRoutes.emplace("/ws/game", WebSocketRoute{});
        return s;
    }();
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServerState& s = state();
    MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
    beast::flat_buffer buffer(requestBufferBytes(s.limits));
    for (;;) {
        RequestParser parser;
        limitRequestParser(parser, s.limits);
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            return 0;
        }
        // Whatever arrives, the reader never holds more than its bound.
        if (buffer.size() > requestBufferBytes(s.limits)) {
            __builtin_trap();
        }
        const Request request = parser.release();
        const RequestDecision decision = decideRequest(request, s);
        if (decision.upgradeRoute != nullptr) {
            return 0;  // the WebSocket takes over from here
        }
        std::ostringstream wire;
        wire << wireResponse(decision.response, request.version(), decision.keepAlive, decision.headOnly);
        if (!decision.keepAlive) {
            return 0;
        }
    }
}
