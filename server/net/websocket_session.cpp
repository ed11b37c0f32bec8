// One WebSocket connection. Reads whole messages (a read is always pending,
// so pings are answered and close frames seen), hands them to the route, and
// writes queued messages one after the other. Messages from other threads
// are posted to the connection's strand; the write queue is bounded.

#include "server/net/server_state.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;

class WebSocketSession final : public Session,
                               public Connection,
                               public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream&& stream, const WebSocketRoute& r, ServerState& c)
        : ws(std::move(stream)), route(r), state(c), closeDeadline(ws.get_executor()) {}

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
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state.limits.handshakeTimeout;
        timeouts.idle_timeout = state.limits.webSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(route.maxMessageBytes);
        ws.text(true);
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

    void write() {
        writing = true;
        ws.async_write(net::buffer(*queue.front()),
                       beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        writing = false;
        pendingBytes -= queue.front()->size();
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
        closeDeadline.cancel();
    }

    // Keeps only the message being written, if any.
    void dropQueue() {
        while (queue.size() > (writing ? 1u : 0u)) {
            pendingBytes -= queue.back()->size();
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

    websocket::stream<beast::tcp_stream> ws;
    const WebSocketRoute& route;
    ServerState& state;
    net::steady_timer closeDeadline;
    beast::flat_buffer buffer;
    std::deque<SharedText> queue;  // front is being written while `writing`
    std::size_t pendingBytes = 0;
    bool writing = false;
    bool open = false;     // handshake done
    bool inRoute = false;  // onOpen called, onClose not yet
    bool closing = false;
    bool registered = false;
};

}  // namespace

void startWebSocketSession(beast::tcp_stream stream, Request request, const WebSocketRoute& route,
                           ServerState& state) {
    std::make_shared<WebSocketSession>(std::move(stream), route, state)->run(std::move(request));
}

}  // namespace rc::server::detail
