// One WebSocket connection. Reads whole messages (a read is always pending,
// so pings are answered and close frames seen), hands them to the route, and
// writes queued messages. Messages from other threads wait in an inbox that
// the connection's strand empties; the write queue is bounded. The route
// learns of the end the moment the connection starts to close, by either
// side, not when the closing handshake is over.
//
// Messages arrive as complete frames (SharedText), built once for every
// connection, and are written below Beast's stream, straight to the TCP
// stream: every data frame queued up to the next ping in one gathered write.
// Beast still writes everything else (handshake, pings, pongs, close).
// What this relies on, and where it is kept:
// - Beast and we never write at once, and never inside each other's frame:
//   the Transport holds Beast's next write while frames are on the wire,
//   and starts frames only when Beast's last write went out whole (Beast
//   writes each control frame from one buffer, in one composed write).
// - Beast keeps no state about the data we write: we never use its message
//   writes, so it never has a message half sent, and its control frames may
//   go between our frames.
// - No data frame after a close frame: the Transport sees Beast's close frame
//   go out (the opcode of the first byte of a write at a frame start) and
//   from then drops frames; the session drops its queue when it closes.
// - Frames are final, unmasked, uncompressed text frames: the server never
//   masks, and permessage-deflate is never offered (Beast's default).

#include "server/net/server_state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rc::server::detail {

namespace {

namespace websocket = beast::websocket;
using Strand = net::strand<net::io_context::executor_type>;

// Room for the operation blocks Asio allocates for a session's steady
// traffic, so that it allocates nothing: one holds a wake-up of the strand
// (the strand's operation and the run of the strand it may start), another
// the gathered write. Each is used by one operation at a time, and Asio
// frees a block before the handler in it runs; a block that does not fit
// goes to the heap.
template <std::size_t Slots>
class HandlerMemory {
public:
    void* allocate(std::size_t bytes) {
        for (Slot& slot : slots) {
            if (!slot.used && bytes <= sizeof slot.bytes) {
                slot.used = true;
                return slot.bytes;
            }
        }
        return ::operator new(bytes);
    }
    void deallocate(void* p) {
        for (Slot& slot : slots) {
            if (p == slot.bytes) {
                slot.used = false;
                return;
            }
        }
        ::operator delete(p);
    }

private:
    struct Slot {
        alignas(std::max_align_t) unsigned char bytes[2048];  // a write holds its 64 buffers
        bool used = false;
    };
    Slot slots[Slots];
};

template <class T, std::size_t Slots>
struct HandlerAllocator {
    using value_type = T;
    explicit HandlerAllocator(HandlerMemory<Slots>& m) noexcept : memory(&m) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U, Slots>& other) noexcept : memory(other.memory) {}
    T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
    template <class U>
    bool operator==(const HandlerAllocator<U, Slots>& other) const noexcept {
        return memory == other.memory;
    }
    template <class U>
    struct rebind {
        using other = HandlerAllocator<U, Slots>;
    };
    HandlerMemory<Slots>* memory;
};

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

    // Beast's writes. One waits while pre-built frames are on the wire.
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                if (framesWriting) {
                    heldWrite = std::make_unique<HeldWrite<ConstBuffers, decltype(h)>>(b, std::move(h));
                    return;
                }
                startBeastWrite(b, std::move(h));
            },
            handler, buffers);
    }

    // From the open handshake on, what Beast writes is frames.
    void beginFrames() { framing = true; }

    // Writes complete frames, in order, under Beast: one batch at a time,
    // and `buffers` stays valid until onFramesWritten. `keep` holds the
    // session (and so this transport) until then. Once a close frame has
    // gone out, or the connection ended, the batch is dropped instead
    // (operation_aborted).
    void writeFrames(std::span<const net::const_buffer> buffers, std::shared_ptr<void> keep) {
        waitingFrames = buffers;
        waitingKeep = std::move(keep);
        if (closeSent) {
            dropFrames();
            return;
        }
        startWaitingFrames();
    }

    // A batch that waits for Beast's write is never started.
    void dropFrames() {
        if (waitingKeep) {
            net::post(get_executor(), [this, keep = std::move(waitingKeep)] { onFramesWritten(net::error::operation_aborted); });
        }
    }

    void reportEnd() {
        closeSent = true;
        dropFrames();
        if (onEnd) {
            std::exchange(onEnd, nullptr)();
        }
    }

    std::function<void()> onEnd;
    std::function<void(beast::error_code)> onFramesWritten;

private:
    struct Held {
        virtual ~Held() = default;
        virtual void start(Transport& transport) = 0;
    };
    template <class Buffers, class Handler>
    struct HeldWrite final : Held {
        HeldWrite(const Buffers& b, Handler&& h) : buffers(b), handler(std::move(h)) {}
        void start(Transport& transport) override { transport.startBeastWrite(buffers, std::move(handler)); }
        Buffers buffers;
        Handler handler;
    };

    // Runs Beast's handler, then the frames that waited for it, if Beast
    // has not started another write (the rest of a partly written frame).
    template <class Handler>
    struct AfterBeastWrite {
        Transport* transport;
        Handler handler;
        std::size_t size;

        using executor_type = net::associated_executor_t<Handler, Transport::executor_type>;
        executor_type get_executor() const noexcept {
            return net::get_associated_executor(handler, transport->get_executor());
        }
        using allocator_type = net::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept { return net::get_associated_allocator(handler); }

        void operator()(beast::error_code ec, std::size_t n) {
            Transport& t = *transport;
            t.beastWriting = false;
            t.beastMidFrame = !ec && n < size;
            // Waiting frames keep the session, and so `t`, alive through the call.
            const bool framesWait = t.waitingKeep != nullptr;
            std::move(handler)(ec, n);
            if (framesWait) {
                t.startWaitingFrames();
            }
        }
    };

    template <class Buffers, class Handler>
    void startBeastWrite(const Buffers& buffers, Handler&& handler) {
        if (framing && !beastMidFrame && opcodeOf(buffers) == 0x8) {
            closeSent = true;  // whatever waits now would follow the close frame
            dropFrames();
        }
        beastWriting = true;
        const std::size_t size = net::buffer_size(buffers);
        next.async_write_some(buffers, AfterBeastWrite<std::decay_t<Handler>>{this, std::move(handler), size});
    }

    template <class Buffers>
    static int opcodeOf(const Buffers& buffers) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            const net::const_buffer b = *it;
            if (b.size() != 0) {
                return *static_cast<const unsigned char*>(b.data()) & 0x0F;
            }
        }
        return -1;
    }

    void startWaitingFrames() {
        if (!waitingKeep || beastWriting || beastMidFrame) {
            return;
        }
        framesWriting = true;
        net::async_write(next, waitingFrames,
                         net::bind_allocator(HandlerAllocator<void, 1>(writeMemory),
                                             [this, keep = std::move(waitingKeep)](beast::error_code ec, std::size_t) {
                                                 framesWriting = false;
                                                 if (heldWrite) {
                                                     std::exchange(heldWrite, nullptr)->start(*this);
                                                 }
                                                 onFramesWritten(ec);
                                             }));
    }

    beast::tcp_stream next;
    std::string early;
    std::span<const net::const_buffer> waitingFrames;
    std::shared_ptr<void> waitingKeep;  // set while a batch waits to start
    std::unique_ptr<Held> heldWrite;    // Beast's write, waiting for the frames
    HandlerMemory<1> writeMemory;       // the frames' write operation
    bool framesWriting = false;
    bool beastWriting = false;
    bool beastMidFrame = false;  // Beast's last write went out in part: the rest follows
    bool framing = false;
    bool closeSent = false;
};

template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
    transport.reportEnd();
    using websocket::async_teardown;
    async_teardown(role, transport.next_layer(), std::forward<Handler>(handler));
}

// First in, first out, keeping its storage: steady traffic allocates nothing.
class FrameQueue {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    SharedText& operator[](std::size_t i) { return slots[(head + i) % slots.size()]; }
    SharedText& front() { return (*this)[0]; }
    SharedText& back() { return (*this)[count - 1]; }

    void push_back(SharedText entry) {
        if (count == slots.size()) {
            std::vector<SharedText> grown(std::max<std::size_t>(16, 2 * slots.size()));
            for (std::size_t i = 0; i < count; ++i) {
                grown[i] = std::move((*this)[i]);
            }
            slots = std::move(grown);
            head = 0;
        }
        slots[(head + count) % slots.size()] = std::move(entry);
        ++count;
    }
    void pop_front() {
        front() = SharedText();
        head = (head + 1) % slots.size();
        --count;
    }
    void pop_back() {
        back() = SharedText();
        --count;
    }

private:
    std::vector<SharedText> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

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
        net::dispatch(ws.get_executor(), [self = shared_from_this(), request = std::move(request)]() mutable {
            self->begin(std::move(request));
        });
    }

    // Any thread. Queues one text message. The strand is woken once for all
    // that arrive before it empties the inbox.
    void sendText(SharedText text) override {
        if (!text) {
            return;
        }
        {
            std::lock_guard guard(inboxMutex);
            inbox.push_back(std::move(text));
            if (std::exchange(inboxWoken, true)) {
                return;
            }
        }
        // A session in its destructor has no owner left; the message is moot.
        if (std::shared_ptr<WebSocketSession> self = weak_from_this().lock()) {
            auto wake = net::bind_allocator(HandlerAllocator<void, 2>(wakeMemory),
                                            [self = std::move(self)] { self->takeInbox(); });
            // Through the strand's own type: the type-erased executor would
            // allocate around the call.
            const auto executor = ws.get_executor();
            if (const auto* strand = executor.target<Strand>()) {
                net::post(*strand, std::move(wake));
            } else {
                net::post(executor, std::move(wake));
            }
        }
    }

    // Any thread: the close runs on the strand.
    void closeWith(std::uint16_t code, std::string_view reason) override {
        if (std::shared_ptr<WebSocketSession> self = weak_from_this().lock()) {
            net::post(ws.get_executor(), [self = std::move(self), code, reason = std::string(reason)] {
                self->close(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
            });
        }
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
        ws.next_layer().onFramesWritten = [this](beast::error_code ec) { onWrite(ec, 0); };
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
        ws.next_layer().beginFrames();
        // A refused peer learns why from the close frame; the route never
        // hears of it.
        if (admission.refuseCode == 0 && route.onAdmitted) {
            admission = route.onAdmitted(this, admission.note);
        }
        if (admission.refuseCode != 0) {
            close(websocket::close_reason(static_cast<websocket::close_code>(admission.refuseCode), admission.reason));
            return;
        }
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
        for (std::size_t i = writing ? inFlight : 0; i < queue.size(); ++i) {
            if (!queue[i]) {
                return;  // one still waits; a congested peer gets no pile of them
            }
        }
        queue.push_back(SharedText());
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

    void takeInbox() {
        {
            std::lock_guard guard(inboxMutex);
            inboxWoken = false;
            std::swap(inbox, taken);
        }
        for (SharedText& text : taken) {
            enqueue(std::move(text));
        }
        taken.clear();
    }

    void enqueue(SharedText text) {
        if (!open || closing) {
            return;
        }
        const std::size_t bytes = text.frame().size();
        if (pendingBytes + bytes > state.limits.maxPendingWriteBytes) {
            // The peer has stopped reading; it alone is dropped.
            close(websocket::close_code::policy_error);
            return;
        }
        pendingBytes += bytes;
        queue.push_back(std::move(text));
        if (!writing) {
            write();
        }
    }

    static std::size_t bytesOf(const SharedText& entry) { return entry ? entry.frame().size() : 0; }

    // The front entry is a ping, or the first of the data frames that go out
    // together, up to the next ping.
    void write() {
        writing = true;
        if (!queue.front()) {
            inFlight = 1;
            writePing();
            return;
        }
        gather.clear();
        while (gather.size() < queue.size() && gather.size() < kMaxGather && queue[gather.size()]) {
            const std::string_view frame = queue[gather.size()].frame();
            gather.emplace_back(frame.data(), frame.size());
        }
        inFlight = gather.size();
        ws.next_layer().writeFrames(gather, shared_from_this());
    }

    void onWrite(beast::error_code ec, std::size_t) {
        writing = false;
        for (; inFlight > 0; --inFlight) {
            pendingBytes -= bytesOf(queue.front());
            queue.pop_front();
        }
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
    void close(const websocket::close_reason& code) {
        if (closing) {
            return;
        }
        closing = true;
        leaveRoute();
        dropQueue();
        ws.next_layer().dropFrames();  // a batch still waiting for Beast stays off the wire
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

    // Keeps only the entries being written, if any.
    void dropQueue() {
        while (queue.size() > (writing ? inFlight : 0u)) {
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
    Admission admission;
    net::steady_timer closeDeadline;
    net::steady_timer pingTimer;
    beast::flat_buffer buffer;
    // The first `inFlight` are being written while `writing`; an empty
    // entry is a ping.
    FrameQueue queue;
    std::size_t inFlight = 0;
    // One gathered write takes at most this many frames.
    static constexpr std::size_t kMaxGather = 64;
    std::vector<net::const_buffer> gather = std::vector<net::const_buffer>(kMaxGather);
    // Filled by any thread, emptied on the strand; both keep their storage.
    std::mutex inboxMutex;
    std::vector<SharedText> inbox;
    bool inboxWoken = false;  // a wake-up is posted: wakeMemory is in use
    HandlerMemory<2> wakeMemory;
    std::vector<SharedText> taken;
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
                           const WebSocketRoute& route, ConnectionSlot slot, ServerState& state,
                           Admission admission) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(earlyBytes), route, std::move(slot), state,
                                       std::move(admission))
        ->run(std::move(request));
}

}  // namespace rc::server::detail
