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

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
          closeDeadline(ws.get_executor()), pingTimer(ws.get_executor()), idleTimer(ws.get_executor()) {}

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
        if (!text) {
            return;
        }
        if (state.worker.get_executor().running_in_this_thread()) {
            // After what other threads sent before it, in order.
            inbox.takeWith(std::move(text), taken);
            onTaken();
            return;
        }
        if (!inbox.push(std::move(text))) {
            return;  // the worker is woken already
        }
        // A session in its destructor has no owner left; the message is moot.
        if (std::shared_ptr<WebSocketSession> self = weak_from_this().lock()) {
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

    std::string_view localAddress() const override { return local; }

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
        {
            beast::error_code ec;
            const auto endpoint = beast::get_lowest_layer(ws).socket().local_endpoint(ec);
            if (!ec) {
                local = endpoint.address().to_string();
            }
        }
        ws.next_layer().onEnd([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->leaveRoute();
            }
        });
        // Beast times the handshakes; the session watches for silence itself
        // (doIdleWatch).
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state.limits.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        ws.set_option(timeouts);
        ws.read_message_max(std::max(route.maxMessageBytes, route.maxLongMessageBytes));
        // Frames are written at once, in place: the worker must never wait
        // for a peer that has stopped reading.
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().non_blocking(true, ec);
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
        doIdleWatch();
    }

    // ---- reading -------------------------------------------------------------

    // The next read starts before the message is handed on, so what it is
    // relayed with knows whether another is at hand: in Beast's buffer (the
    // read asks for no bytes), or likely in the socket's (the last read
    // filled its room). Asking the socket would cost a call per message.
    void doRead() {
        const bool socketMayHaveMore = ws.next_layer().mayHoldMoreInput();
        const std::size_t asked = ws.next_layer().readsStarted();
        ws.async_read(buffers[reading], beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
        state.inputAtHand = socketMayHaveMore || ws.next_layer().readsStarted() == asked;
    }

    void onRead(beast::error_code ec, std::size_t) {
        ++state.readsDone;
        if (ec) {
            // Closed by the peer, by us, by the idle timeout, by an oversized
            // message (Beast has sent 1009) or by a network error.
            state.inputAtHand = false;
            finish();
            return;
        }
        beast::flat_buffer& message = buffers[reading];
        reading ^= 1;
        // The read that follows waits in the transport until the message is
        // handed on: what it is relayed with goes first.
        struct StartHeldRead {
            FrameTransport<beast::tcp_stream>& transport;
            ~StartHeldRead() { transport.startHeldRead(); }
        } startAfter{ws.next_layer()};
        ws.next_layer().holdReads();
        doRead();
        if (route.onMessage && !closing) {
            auto data = message.cdata();
            const std::string_view payload(static_cast<const char*>(data.data()), data.size());
            if (payload.size() > route.maxMessageBytes &&
                !(route.takesLongMessage && route.takesLongMessage(payload))) {
                doClose(websocket::close_code::too_big);
            } else {
                route.onMessage(this, payload);
            }
        }
        message.consume(message.size());
    }

    // ---- writing -------------------------------------------------------------

    // A frame goes out at once, inside the call that queued it, when the
    // socket is idle: the write is made in place, and no turn of the worker
    // is spent. But when the worker already holds the next message
    // (inputAtHand), its frame is a turn away, so the session rests until
    // the input at hand has been relayed, and one gathered write takes it
    // all. Resting lasts while each turn brings another message, up to one
    // gathered write's worth; what arrives while a write is on the wire goes
    // out in the next one. At a pilot's rate nothing is ever at hand: every
    // frame goes out at once.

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
        onTaken();
    }

    void onTaken() {
        for (SharedText& text : taken) {
            enqueue(std::move(text));
        }
        taken.clear();
        doFlush();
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

    // Writes now, or rests while more input is at hand.
    void doFlush() {
        if (output != Output::idle || queue.empty() || closing) {
            return;
        }
        if (state.inputAtHand && queue.size() < FrameQueue::kMaxGather) {
            doRest();
            return;
        }
        doWrite();
    }

    void doRest() {
        output = Output::resting;
        restReads = state.readsDone;
        postStep(writeMemory, &WebSocketSession::onRested, shared_from_this());
    }

    // Rests on only if a message came in meanwhile: a message at hand that
    // never completes (half a frame) holds nothing back.
    void onRested() {
        assert(output == Output::resting);
        output = Output::idle;
        if (queue.empty() || closing) {
            return;
        }
        if (state.inputAtHand && state.readsDone != restReads && queue.size() < FrameQueue::kMaxGather) {
            doRest();
            return;
        }
        doWrite();
    }

    // The frames at the front of the queue, as one gathered write: at once
    // while the socket takes them whole, else on the wire until it has.
    void doWrite() {
        for (;;) {
            inFlight = queue.gather(gathered);
            ++state.gatheredWrites;
            const std::span<const net::const_buffer> frames(gathered.data(), inFlight);
            if (!ws.next_layer().writeFramesNow(frames)) {
                output = Output::writing;
                ws.next_layer().async_write_frames(
                    frames, net::bind_allocator(HandlerAllocator<void, WriteMemory>(writeMemory),
                                                beast::bind_front_handler(&WebSocketSession::onWrite,
                                                                          shared_from_this())));
                return;
            }
            queue.popFront(std::exchange(inFlight, 0));
            if (queue.empty()) {
                return;
            }
        }
    }

    void onWrite(beast::error_code ec, std::size_t) {
        assert(output == Output::writing);
        output = Output::idle;
        queue.popFront(std::exchange(inFlight, 0));
        if (ec) {
            queue.keepFront(0);
            return;  // the pending read reports the end
        }
        doFlush();  // what came while the last one was on the wire
    }

    // ---- round trip ----------------------------------------------------------
    // Pings go through Beast, beside the frame queue: one waits at most for
    // the batch on the wire, so the round trip is the network's plus that
    // batch, not the time a backlog takes to drain.

    void doPingTimer() {
        if (route.roundTripInterval <= std::chrono::milliseconds::zero() || closing) {
            return;
        }
        startTimer(pingTimer, route.roundTripInterval, &WebSocketSession::onPingTimer);
    }

    // A timer holds no owner: a session that has ended is not kept for it.
    void startTimer(net::steady_timer& timer, std::chrono::milliseconds after,
                    void (WebSocketSession::*step)(beast::error_code)) {
        timer.expires_after(after);
        timer.async_wait([weak = weak_from_this(), step](beast::error_code ec) {
            if (auto self = weak.lock()) {
                ((*self).*step)(ec);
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

    // ---- silence -------------------------------------------------------------
    // A peer silent for half the idle limit is pinged, and one that then
    // stays silent for another half, pong and all, is cut. Beast can do the
    // same, but it re-arms its timer at every read, a timer operation per
    // message; this timer runs every half and looks at a count instead.

    void doIdleWatch() {
        if (state.limits.webSocketIdleTimeout <= std::chrono::milliseconds::zero() || closing) {
            return;
        }
        startTimer(idleTimer, state.limits.webSocketIdleTimeout / 2, &WebSocketSession::onIdleWatch);
    }

    void onIdleWatch(beast::error_code ec) {
        if (ec || closing) {
            return;
        }
        const std::uint64_t read = ws.next_layer().bytesRead();
        if (read != idleMark) {
            idleMark = read;
            idlePinged = false;
        } else if (!idlePinged) {
            idlePinged = true;
            doPing();
        } else {
            abort();  // the pending read reports the end
            return;
        }
        doIdleWatch();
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
        idleTimer.cancel();
        startTimer(closeDeadline, state.limits.handshakeTimeout, &WebSocketSession::onCloseDeadline);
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
        idleTimer.cancel();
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
    net::steady_timer idleTimer;
    std::uint64_t idleMark = 0;  // bytes read at the last look
    bool idlePinged = false;     // silent since the last look, and pinged
    // Two, so a read is pending while the last message is handed on.
    std::array<beast::flat_buffer, 2> buffers;
    unsigned reading = 0;  // the one the pending read fills
    Inbox inbox;
    std::vector<SharedText> taken;  // the inbox's last take, kept for its storage
    WakeMemory wakeMemory;
    FrameQueue queue;
    std::array<net::const_buffer, FrameQueue::kMaxGather> gathered;
    // The queue's way out: writing its first `inFlight` frames, resting
    // while the next message is at hand, or idle.
    enum class Output { idle, writing, resting };
    Output output = Output::idle;
    std::size_t inFlight = 0;
    std::uint64_t restReads = 0;  // the worker's reads when the rest began
    WriteMemory writeMemory;
    RoundTripPings pings;
    bool pinging = false;  // a ping is on its way out
    bool open = false;     // handshake done
    bool inRoute = false;  // onOpen called, onClose not yet
    std::string local;     // the socket's local address, set before the route sees it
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
