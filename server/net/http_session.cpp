// One HTTP/1.1 connection: reads requests one after the other (keep-alive),
// answers them from the routes, and hands WebSocket upgrades over to a
// WebSocket session. Only request headers are read: a request that declares a
// body is refused, so no request can make the connection hold more than its
// header limit.

#include "server/net/server_state.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <charconv>
#include <memory>
#include <optional>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;

// Bytes a refused request may still send before the socket is closed, so
// that its answer is read instead of lost to a reset.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

HttpResponse plainStatus(unsigned status) {
    HttpResponse res;
    res.status = status;
    return res;
}

bool declaresBody(const Request& request) {
    if (request.find(http::field::transfer_encoding) != request.end()) {
        return true;
    }
    auto length = request.find(http::field::content_length);
    if (length == request.end()) {
        return false;
    }
    const std::string_view text = length->value();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec != std::errc{} || end != text.data() + text.size() || value > 0;
}

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, ConnectionSlot&& s, ServerState& c)
        : stream(std::move(socket)), slot(std::move(s)), state(c), buffer(requestBufferBytes(c.limits)) {}

    ~HttpSession() override {
        if (registered) {
            state.remove(this);
        }
    }

    // The handler takes the only reference. Were the caller (the accept
    // thread) to keep one, a session that ended quickly on the worker would
    // end here instead, and its destructor would touch the worker's session
    // set from the accept thread.
    static void run(std::shared_ptr<HttpSession> self) {
        const auto executor = self->stream.get_executor();
        net::dispatch(executor, [self = std::move(self)] { self->begin(); });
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
        limitRequestParser(*parser, state.limits);
        // The keep-alive idle limit also bounds a slowly arriving request.
        stream.expires_after(state.limits.keepAliveTimeout);
        http::async_read_header(stream, buffer, *parser,
                                beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            respond(plainStatus(431), 11, false, false);
            return;
        }
        if (ec) {
            return;  // timeout, reset or garbage: the connection just ends
        }
        Request request = parser->release();
        RequestDecision decision = decideRequest(request, state, slot.remoteAddress());
        if (decision.upgradeRoute != nullptr) {
            stream.expires_never();
            std::string early = beast::buffers_to_string(buffer.data());
            startWebSocketSession(std::move(stream), std::move(early), std::move(request), *decision.upgradeRoute,
                                  std::move(slot), state, std::move(decision.admission));
            return;
        }
        respond(decision.response, request.version(), decision.keepAlive, decision.headOnly);
    }

    void respond(const HttpResponse& answer, unsigned version, bool keepAlive, bool headOnly) {
        response.emplace(wireResponse(answer, version, keepAlive, headOnly));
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
            buffer.consume(buffer.size());
            stream.expires_after(kDrainTime);
            drain();
            return;
        }
        readRequest();
    }

    // Reads and drops what the peer still sends, up to a bound, so that the
    // close does not reset the connection under the answer.
    void drain() {
        stream.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained += n;
            if (!ec && self->drained < kDrainBytes) {
                self->drain();
            }
        });
    }

    beast::tcp_stream stream;
    ConnectionSlot slot;
    ServerState& state;
    beast::flat_buffer buffer;  // bounded: the header limit plus room for early frames
    std::optional<RequestParser> parser;
    std::optional<Response> response;
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    bool registered = false;
};

}  // namespace

RequestDecision decideRequest(const Request& request, const ServerState& state, std::string_view remoteAddress) {
    RequestDecision decision;
    decision.keepAlive = request.keep_alive();
    if (declaresBody(request)) {
        // Nothing here takes a body; the connection ends after the answer.
        const bool chunked = request.find(http::field::transfer_encoding) != request.end();
        decision.response = plainStatus(chunked ? 400 : 413);
        decision.keepAlive = false;
        return decision;
    }
    const std::string_view path = targetPath(request.target());
    const bool upgrade = websocket::is_upgrade(request);

    if (const WebSocketRoute* route = state.findWebSocketRoute(path)) {
        if (!upgrade) {
            decision.response = plainStatus(404);
            return decision;
        }
        auto origin = request.find(http::field::origin);
        const std::string_view target = request.target();
        const auto question = target.find('?');
        UpgradeRequest upgradeRequest{path,
                                      request[http::field::host],
                                      origin == request.end() ? std::string_view{} : std::string_view(origin->value()),
                                      origin != request.end(),
                                      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1),
                                      remoteAddress};
        if (route->acceptUpgrade && !route->acceptUpgrade(upgradeRequest)) {
            decision.response = plainStatus(403);
            decision.keepAlive = false;
            return decision;
        }
        if (route->admit) {
            decision.admission = route->admit(upgradeRequest);
        }
        decision.upgradeRoute = route;
        return decision;
    }
    if (upgrade) {
        decision.response = plainStatus(404);
        decision.keepAlive = false;
        return decision;
    }
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
        decision.response = plainStatus(405);
        decision.response.headers.emplace_back("Allow", "GET, HEAD");
        return decision;
    }
    if (auto exact = state.getRoutes.find(path); exact != state.getRoutes.end()) {
        decision.response = exact->second();
    } else {
        decision.response = state.getRoute ? state.getRoute(path) : plainStatus(404);
    }
    decision.headOnly = head;
    return decision;
}

Response wireResponse(const HttpResponse& answer, unsigned version, bool keepAlive, bool headOnly) {
    Response response(static_cast<http::status>(answer.status), version);
    for (const auto& [name, value] : answer.headers) {
        response.set(name, value);
    }
    response.body() = answer.body;
    if (answer.status >= 400 && answer.body.empty()) {
        // Error answers carry their reason text, as browsers show it.
        response.body() = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
        response.set(http::field::content_type, "text/plain");
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (headOnly) {
        response.body().clear();  // Content-Length stays that of the GET answer
    }
    return response;
}

void startHttpSession(tcp::socket socket, ConnectionSlot slot, ServerState& state) {
    HttpSession::run(std::make_shared<HttpSession>(std::move(socket), std::move(slot), state));
}

}  // namespace rc::server::detail
