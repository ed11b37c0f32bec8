// One HTTP/1.1 connection: reads requests one after the other (keep-alive),
// answers them from the routes, and hands WebSocket upgrades over to a
// WebSocket session.

#include "server/net/server_state.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <memory>
#include <optional>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;
using Response = http::response<http::string_body>;

HttpResponse plainStatus(unsigned status) {
    HttpResponse res;
    res.status = status;
    return res;
}

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, ServerState& c) : stream(std::move(socket)), state(c) {}

    ~HttpSession() override {
        if (registered) {
            state.remove(this);
        }
    }

    void run() {
        net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->begin(); });
    }

    void shutdown() override { abort(); }

    void abort() override {
        beast::error_code ec;
        stream.socket().close(ec);
    }

private:
    void begin() {
        if (!state.add(this)) {
            abort();
            return;
        }
        registered = true;
        readRequest();
    }

    void readRequest() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(state.limits.maxRequestHeaderBytes));
        parser->body_limit(state.limits.maxRequestBodyBytes);
        // The keep-alive idle limit also bounds a slowly arriving request.
        stream.expires_after(state.limits.keepAliveTimeout);
        http::async_read(stream, buffer, *parser,
                         beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec == http::error::header_limit) {
            respond(plainStatus(431), 11, false, false);
            return;
        }
        if (ec == http::error::body_limit) {
            respond(plainStatus(413), 11, false, false);
            return;
        }
        if (ec) {
            return;  // timeout, reset or garbage: the connection just ends
        }
        Request request = parser->release();
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        const std::string_view path = targetPath(request.target());
        const bool upgrade = websocket::is_upgrade(request);

        if (const WebSocketRoute* route = state.findWebSocketRoute(path)) {
            if (!upgrade) {
                respond(plainStatus(404), version, keepAlive, false);
                return;
            }
            auto origin = request.find(http::field::origin);
            UpgradeRequest upgradeRequest{path, request[http::field::host],
                                          origin == request.end() ? std::string_view{} : std::string_view(origin->value()),
                                          origin != request.end()};
            if (route->acceptUpgrade && !route->acceptUpgrade(upgradeRequest)) {
                respond(plainStatus(403), version, false, false);
                return;
            }
            stream.expires_never();
            startWebSocketSession(std::move(stream), std::move(request), *route, state);
            return;
        }
        if (upgrade) {
            respond(plainStatus(404), version, false, false);
            return;
        }
        const bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head) {
            HttpResponse res = plainStatus(405);
            res.headers.emplace_back("Allow", "GET, HEAD");
            respond(res, version, keepAlive, false);
            return;
        }
        respond(state.getRoute ? state.getRoute(path) : plainStatus(404), version, keepAlive, head);
    }

    void respond(const HttpResponse& answer, unsigned version, bool keepAlive, bool headOnly) {
        response.emplace(static_cast<http::status>(answer.status), version);
        for (const auto& [name, value] : answer.headers) {
            response->set(name, value);
        }
        response->body() = answer.body;
        if (answer.status >= 400 && answer.body.empty()) {
            // Error answers carry their reason text, as browsers show it.
            response->body() = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
            response->set(http::field::content_type, "text/plain");
        }
        response->keep_alive(keepAlive);
        response->prepare_payload();
        if (headOnly) {
            response->body().clear();  // Content-Length stays that of the GET answer
        }
        stream.expires_after(state.limits.responseTimeout);
        http::async_write(stream, *response,
                          beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(), keepAlive));
    }

    void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
        response.reset();
        if (ec) {
            return;
        }
        if (!keepAlive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        readRequest();
    }

    beast::tcp_stream stream;
    ServerState& state;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<Response> response;
    bool registered = false;
};

}  // namespace

void startHttpSession(tcp::socket socket, ServerState& state) {
    std::make_shared<HttpSession>(std::move(socket), state)->run();
}

}  // namespace rc::server::detail
