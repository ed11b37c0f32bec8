// One WebSocket connection. Reads whole messages (a read is always pending,
// so pings are answered and close frames seen), hands them to the route, and
// writes queued messages one after the other. Messages from other threads
// are posted to the connection's strand; the write queue is bounded. The
// route learns of the end the moment the connection starts to close, by
// either side, not when the closing handshake is over.

#include "server/net/server_state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;

// The TCP stream under the WebSocket, with two additions: bytes that arrived
// together with the upgrade request are read first, and the teardown that
// starts every end of the connection (a close either side began, or a
// protocol error such as an oversized message or invalid UTF-8, which
// Beast answers with a close frame of its own) is reported at once, before
// the peer has answered it.
class Transport {
public:
    using executor_type = beast::tcp_stream::executor_type;

    Transport(beast::tcp_stream&& s, std::string early) : next(std::move(s)), early(std::move(early)) {}

    executor_type get_executor() noexcept { return next.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next; }
    const beast::tcp_stream& next_layer() const noexcept { return next; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (early.empty()) {
                    next.async_read_some(b, std::move(h));
                    return;
                }
                const std::size_t n = net::buffer_copy(b, net::buffer(early));
                early.erase(0, n);
                auto executor = net::get_associated_executor(h, get_executor());
                net::post(executor, beast::bind_front_handler(std::move(h), beast::error_code{}, n));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next.async_write_some(buffers, std::forward<Handler>(handler));
    }

    void reportEnd() {
        if (onEnd) {
            std::exchange(onEnd, nullptr)();
        }
    }

    std::function<void()> onEnd;

private:
    beast::tcp_stream next;
    std::string early;
};

template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
    transport.reportEnd();
    using websocket::async_teardown;
    async_teardown(role, transport.next_layer(), std::forward<Handler>(handler));
}

class WebSocketSession final : public Session,
                               public Connection,
                               public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream&& stream, std::string early, const WebSocketRoute& r, ConnectionSlot&& s,
                     ServerState& c)
        : ws(std::move(stream), std::move(early)), slot(std::move(s)), route(r), state(c),
          closeDeadline(ws.get_executor()), pingTimer(ws.get_executor()) {}

    ~WebSocketSession() override {
        // Every normal end has told the route already; this covers a server
        // torn down with the session still pending, so no handle dangles.
        leaveRoute();
        if (registered) {
            state.remove(this);
        }
    }

    void run(Request request) {
        net::dispatch(ws.get_executor(), [self = shared_from_this(), request = std::move(request)]() mutable {
            self->begin(std::move(request));
        });
    }

    // Any thread. Queues one text message.
    void sendText(SharedText text) override {
        // A session in its destructor has no owner left; the message is moot.
        std::shared_ptr<WebSocketSession> self = weak_from_this().lock();
        if (!self || !text) {
            return;
        }
        net::post(ws.get_executor(), [self = std::move(self), text = std::move(text)]() mutable {
            self->enqueue(std::move(text));
        });
    }

    void shutdown() override {
        if (!open) {
            abort();  // still in the opening handshake
            return;
        }
        close(websocket::close_code::normal);
    }

    void abort() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

private:
    void begin(Request request) {
        if (!state.add(this)) {
            abort();
            return;
        }
        registered = true;
        // Raw `this`: the session owns the stream, and the call runs on its strand.
        ws.next_layer().onEnd = [this] { leaveRoute(); };
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state.limits.handshakeTimeout;
        timeouts.idle_timeout = state.limits.webSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(route.maxMessageBytes);
        ws.text(true);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                onPong(std::string_view(payload.data(), payload.size()));
            }
        });
        ws.async_accept(request, beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
    }

    void onAccept(beast::error_code ec) {
        if (ec) {
            return;
        }
        open = true;
        // Set first: an open handler that throws after storing the handle
        // must still be told of the end (by the destructor).
        inRoute = true;
        if (route.onOpen) {
            route.onOpen(this);
        }
        if (state.stopping) {
            close(websocket::close_code::normal);
        }
        read();
        schedulePing();
    }

    // ---- round trip ----------------------------------------------------------
    // A ping is a write, and Beast allows one write at a time: it waits in the
    // message queue as an empty entry and goes out in its turn.

    void schedulePing() {
        if (route.roundTripInterval <= std::chrono::milliseconds::zero() || closing) {
            return;
        }
        pingTimer.expires_after(route.roundTripInterval);
        pingTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec && !self->closing) {
                self->queuePing();
                self->schedulePing();
            }
        });
    }

    void queuePing() {
        for (const SharedText& entry : queue) {
            if (!entry && !(writing && &entry == &queue.front())) {
                return;  // one still waits; a congested peer gets no pile of them
            }
        }
        queue.push_back(nullptr);
        if (!writing) {
            write();
        }
    }

    void writePing() {
        const std::uint64_t sequence = ++pingSequence;
        const std::string payload = "flyvane-rtt-" + std::to_string(sequence);
        pingsInFlight.emplace_back(sequence, Clock::now());
        if (pingsInFlight.size() > kMaxPingsInFlight) {
            pingsInFlight.pop_front();
        }
        ws.async_ping(websocket::ping_data(payload.c_str()),
                      [self = shared_from_this()](beast::error_code ec) { self->onWrite(ec, 0); });
    }

    void onPong(std::string_view payload) {
        constexpr std::string_view prefix = "flyvane-rtt-";
        if (!payload.starts_with(prefix)) {
            return;  // Beast's own keep-alive, or the peer's unasked pong
        }
        const Clock::time_point now = Clock::now();
        const std::string_view number = payload.substr(prefix.size());
        for (auto it = pingsInFlight.begin(); it != pingsInFlight.end(); ++it) {
            if (std::to_string(it->first) == number) {
                const auto roundTrip = now - it->second;
                pingsInFlight.erase(pingsInFlight.begin(), it + 1);  // older ones are lost
                if (inRoute && route.onRoundTrip) {
                    route.onRoundTrip(this, roundTrip);
                }
                return;
            }
        }
    }

    void read() {
        ws.async_read(buffer, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec) {
            // Closed by the peer, by us, by the idle timeout, by an oversized
            // message (Beast has sent 1009) or by a network error.
            finish();
            return;
        }
        if (route.onMessage && !closing) {
            auto data = buffer.cdata();
            route.onMessage(this, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer.consume(buffer.size());
        read();
    }

    void enqueue(SharedText text) {
        if (!open || closing) {
            return;
        }
        if (pendingBytes + text->size() > state.limits.maxPendingWriteBytes) {
            // The peer has stopped reading; it alone is dropped.
            close(websocket::close_code::policy_error);
            return;
        }
        pendingBytes += text->size();
        queue.push_back(std::move(text));
        if (!writing) {
            write();
        }
    }

    static std::size_t bytesOf(const SharedText& entry) { return entry ? entry->size() : 0; }

    void write() {
        writing = true;
        if (!queue.front()) {
            writePing();
            return;
        }
        ws.async_write(net::buffer(*queue.front()),
                       beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        writing = false;
        pendingBytes -= bytesOf(queue.front());
        queue.pop_front();
        if (ec) {
            dropQueue();
            return;  // the pending read reports the end
        }
        if (!queue.empty()) {
            write();
        }
    }

    // Starts the closing handshake once; after it no message is queued. The
    // peer may be stuck, so the socket is cut if the handshake stalls.
    void close(websocket::close_code code) {
        if (closing) {
            return;
        }
        closing = true;
        leaveRoute();
        dropQueue();
        pingTimer.cancel();
        closeDeadline.expires_after(state.limits.handshakeTimeout);
        closeDeadline.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->abort();
            }
        });
        ws.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    void finish() {
        closing = true;
        leaveRoute();
        dropQueue();
        pingTimer.cancel();
        closeDeadline.cancel();
    }

    // Keeps only the message being written, if any.
    void dropQueue() {
        while (queue.size() > (writing ? 1u : 0u)) {
            pendingBytes -= bytesOf(queue.back());
            queue.pop_back();
        }
    }

    // The route (the hub) forgets the handle before the session can go away.
    void leaveRoute() {
        if (inRoute) {
            inRoute = false;
            if (route.onClose) {
                route.onClose(this);
            }
        }
    }

    websocket::stream<Transport> ws;
    ConnectionSlot slot;
    const WebSocketRoute& route;
    ServerState& state;
    net::steady_timer closeDeadline;
    net::steady_timer pingTimer;
    beast::flat_buffer buffer;
    // Front is being written while `writing`; an empty entry is a ping.
    std::deque<SharedText> queue;
    static constexpr std::size_t kMaxPingsInFlight = 8;
    std::deque<std::pair<std::uint64_t, Clock::time_point>> pingsInFlight;
    std::uint64_t pingSequence = 0;
    std::size_t pendingBytes = 0;
    bool writing = false;
    bool open = false;     // handshake done
    bool inRoute = false;  // onOpen called, onClose not yet
    bool closing = false;
    bool registered = false;
};

}  // namespace

void startWebSocketSession(beast::tcp_stream stream, std::string earlyBytes, Request request,
                           const WebSocketRoute& route, ConnectionSlot slot, ServerState& state) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(earlyBytes), route, std::move(slot), state)
        ->run(std::move(request));
}

}  // namespace rc::server::detail
