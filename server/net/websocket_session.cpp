// One WebSocket connection: the opening handshake, then a read always
// pending (so pings are answered and close frames seen) whose messages go to
// the route, and the connection's frames written as they come, one write on
// the wire at a time. Messages from other threads wait in the Inbox until
// the worker takes them; the FrameQueue holds what waits for the
// socket, up to a bound; the FrameTransport writes it under Beast's stream.
// The route learns of the end the moment the connection starts to close, by
// either side, not when the closing handshake is over.
//
// Everything but sendText and closeWith runs on the worker, which runs one
// thread alone: no strand is needed.

#include "server/net/frame_queue.hpp"
#include "server/net/frame_transport.hpp"
#include "server/net/handler_memory.hpp"
#include "server/net/inbox.hpp"
#include "server/net/round_trip_pings.hpp"
#include "server/net/server_state.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;

class WebSocketSession final : public Session,
                               public Connection,
                               public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream&& stream, std::string early, const WebSocketRoute& r, ConnectionSlot&& s,
                     ServerState& c, Admission a)
        : ws(std::move(stream), std::move(early)), slot(std::move(s)), route(r), state(c), admission(std::move(a)),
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
        net::dispatch(ws.get_executor(),
                      beast::bind_front_handler(&WebSocketSession::doAccept, shared_from_this(), std::move(request)));
    }

    // Any thread. On the worker (the hub relaying a controller's message)
    // the frame is queued, and written if the socket is idle, before the
    // call returns; from another thread the worker is woken once for all
    // that arrive before it takes them.
    void sendText(SharedText text) override {
        if (!text || !inbox.push(std::move(text))) {
            return;  // the worker is woken already
        }
        // A session in its destructor has no owner left; the message is moot.
        std::shared_ptr<WebSocketSession> self = weak_from_this().lock();
        if (!self) {
            return;
        }
        if (state.worker.get_executor().running_in_this_thread()) {
            onInbox();
        } else {
            postStep(wakeMemory, &WebSocketSession::onInbox, std::move(self));
        }
    }

    // Any thread: the close runs on the worker.
    void closeWith(std::uint16_t code, std::string_view reason) override {
        if (std::shared_ptr<WebSocketSession> self = weak_from_this().lock()) {
            net::post(ws.get_executor(), [self = std::move(self), code, reason = std::string(reason)] {
                self->doClose(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
            });
        }
    }

    void shutdown() override {
        if (!open) {
            abort();  // still in the opening handshake
            return;
        }
        doClose(websocket::close_code::normal);
    }

    void abort() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

private:
    // ---- opening -------------------------------------------------------------

    void doAccept(Request request) {
        if (!state.add(this)) {
            abort();
            return;
        }
        registered = true;
        ws.next_layer().onEnd([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->leaveRoute();
            }
        });
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state.limits.handshakeTimeout;
        timeouts.idle_timeout = state.limits.webSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(route.maxMessageBytes);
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
        ws.next_layer().beginFrames();
        // A refused peer learns why from the close frame; the route never
        // hears of it.
        if (admission.refuseCode == 0 && route.onAdmitted) {
            admission = route.onAdmitted(this, admission.note);
        }
        if (admission.refuseCode != 0) {
            doClose(websocket::close_reason(static_cast<websocket::close_code>(admission.refuseCode), admission.reason));
            return;
        }
        // Set first: an open handler that throws after storing the handle
        // must still be told of the end (by the destructor).
        inRoute = true;
        if (route.onOpen) {
            route.onOpen(this);
        }
        if (state.stopping) {
            doClose(websocket::close_code::normal);
        }
        doRead();
        doPingTimer();
    }

    // ---- reading -------------------------------------------------------------

    // Also notes whether the next message is already at hand: in Beast's
    // buffer (it asks for no bytes) or in the socket's.
    void doRead() {
        beast::error_code ec;
        const bool socketHasBytes = beast::get_lowest_layer(ws).socket().available(ec) > 0;
        const std::size_t asked = ws.next_layer().readsStarted();
        ws.async_read(buffer, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
        state.inputAtHand = socketHasBytes || ws.next_layer().readsStarted() == asked;
    }

    void onRead(beast::error_code ec, std::size_t) {
        state.inputAtHand = false;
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
        doRead();
    }

    // ---- writing -------------------------------------------------------------

    // A frame goes out at once when the socket is idle; what arrives while a
    // write is on the wire is gathered into the next one. A write on loopback
    // completes within the turn, before the worker reads the next message,
    // so at full load that alone would send every frame on its own. So when
    // the worker already holds the next message (inputAtHand), the session
    // rests one turn after a write, and that message joins the next write.
    // At a pilot's rate no message is at hand: a frame waits for nothing,
    // and no turn is spent.

    // Also runs inside the hub's call (sendText on the worker): it must not
    // call back into the hub, so a full queue closes the connection later.
    // A step on the worker, in the operation block of its path.
    template <class Memory>
    void postStep(Memory& memory, void (WebSocketSession::*step)(), std::shared_ptr<WebSocketSession> self) {
        net::post(state.worker.get_executor(),
                  net::bind_allocator(HandlerAllocator<void, Memory>(memory),
                                      beast::bind_front_handler(step, std::move(self))));
    }

    void onInbox() {
        inbox.take(taken);
        for (SharedText& text : taken) {
            enqueue(std::move(text));
        }
        taken.clear();
        if (output == Output::idle && !queue.empty() && !closing) {
            doWrite();
        }
    }

    void enqueue(SharedText text) {
        if (!open || closing || overflowed) {
            return;
        }
        if (queue.bytes() + text.frame().size() > state.limits.maxPendingWriteBytes) {
            // The peer has stopped reading; it alone is dropped.
            overflowed = true;
            closeWith(static_cast<std::uint16_t>(websocket::close_code::policy_error), {});
            return;
        }
        queue.push(std::move(text));
    }

    // The frames at the front of the queue, as one gathered write.
    void doWrite() {
        output = Output::writing;
        inFlight = queue.gather(gathered);
        ws.next_layer().async_write_frames(
            std::span<const net::const_buffer>(gathered.data(), inFlight),
            net::bind_allocator(HandlerAllocator<void, WriteMemory>(writeMemory),
                                beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this())));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        assert(output == Output::writing);
        output = Output::idle;
        queue.popFront(std::exchange(inFlight, 0));
        if (ec) {
            queue.keepFront(0);
            return;  // the pending read reports the end
        }
        if (closing) {
            return;
        }
        if (state.inputAtHand) {
            output = Output::resting;
            postStep(writeMemory, &WebSocketSession::onRested, shared_from_this());
        } else if (!queue.empty()) {
            doWrite();  // what came while the last one was on the wire
        }
    }

    void onRested() {
        assert(output == Output::resting);
        output = Output::idle;
        if (!queue.empty() && !closing) {
            doWrite();
        }
    }

    // ---- round trip ----------------------------------------------------------
    // Pings go through Beast, beside the frame queue: one waits at most for
    // the batch on the wire, so the round trip is the network's plus that
    // batch, not the time a backlog takes to drain.

    void doPingTimer() {
        if (route.roundTripInterval <= std::chrono::milliseconds::zero() || closing) {
            return;
        }
        pingTimer.expires_after(route.roundTripInterval);
        pingTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock()) {
                self->onPingTimer(ec);
            }
        });
    }

    void onPingTimer(beast::error_code ec) {
        if (ec || closing) {
            return;
        }
        doPing();
        doPingTimer();
    }

    void doPing() {
        if (pinging) {
            return;  // the last one is still going out: a congested peer gets no pile of them
        }
        pinging = true;
        const std::string payload = pings.next(Clock::now());
        ws.async_ping(websocket::ping_data(payload.c_str()),
                      beast::bind_front_handler(&WebSocketSession::onPing, shared_from_this()));
    }

    void onPing(beast::error_code) { pinging = false; }

    void onPong(std::string_view payload) {
        const auto roundTrip = pings.answer(payload, Clock::now());
        if (roundTrip && inRoute && route.onRoundTrip) {
            route.onRoundTrip(this, *roundTrip);
        }
    }

    // ---- closing -------------------------------------------------------------

    // Starts the closing handshake once, with `reason` (a code, and text the
    // peer may show); after it no message is queued. The peer may be stuck,
    // so the socket is cut if the handshake stalls.
    void doClose(const websocket::close_reason& reason) {
        if (closing) {
            return;
        }
        closing = true;
        leaveRoute();
        queue.keepFront(inFlight);  // the batch already handed to the transport goes before the close frame
        pingTimer.cancel();
        closeDeadline.expires_after(state.limits.handshakeTimeout);
        closeDeadline.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock()) {
                self->onCloseDeadline(ec);
            }
        });
        ws.next_layer().endFrames();  // a close behind Beast's ping must not let a later frame overtake it
        ws.async_close(reason, [self = shared_from_this()](beast::error_code) {});
    }

    void onCloseDeadline(beast::error_code ec) {
        if (!ec) {
            abort();
        }
    }

    void finish() {
        closing = true;
        leaveRoute();
        queue.keepFront(inFlight);
        pingTimer.cancel();
        closeDeadline.cancel();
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

    // The operation blocks of the two steady paths: a wake-up from another
    // thread, and a gathered write. Each holds one at a time.
    using WakeMemory = HandlerMemory<1, 256>;
    using WriteMemory = HandlerMemory<1, 1024>;

    websocket::stream<FrameTransport<beast::tcp_stream>> ws;
    ConnectionSlot slot;
    const WebSocketRoute& route;
    ServerState& state;
    Admission admission;
    net::steady_timer closeDeadline;
    net::steady_timer pingTimer;
    beast::flat_buffer buffer;
    Inbox inbox;
    std::vector<SharedText> taken;  // the inbox's last take, kept for its storage
    WakeMemory wakeMemory;
    FrameQueue queue;
    std::array<net::const_buffer, FrameQueue::kMaxGather> gathered;
    // The queue's way out: writing its first `inFlight` frames, resting a
    // turn after a write while the next message is at hand, or idle.
    enum class Output { idle, writing, resting };
    Output output = Output::idle;
    std::size_t inFlight = 0;
    WriteMemory writeMemory;
    RoundTripPings pings;
    bool pinging = false;  // a ping is on its way out
    bool open = false;     // handshake done
    bool inRoute = false;  // onOpen called, onClose not yet
    bool closing = false;
    bool overflowed = false;  // the write bound was hit: the close is on its way
    bool registered = false;
};

}  // namespace

void startWebSocketSession(beast::tcp_stream stream, std::string earlyBytes, Request request,
                           const WebSocketRoute& route, ConnectionSlot slot, ServerState& state,
                           Admission admission) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(earlyBytes), route, std::move(slot), state,
                                       std::move(admission))
        ->run(std::move(request));
}

}  // namespace rc::server::detail
