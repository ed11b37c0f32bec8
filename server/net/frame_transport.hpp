#pragma once
// The stream under Beast's WebSocket stream. It lets pre-built frames (a
// SharedText's bytes, the same for every connection) go straight to the
// socket below Beast, while Beast still writes everything else: the
// handshake answer, pings, pongs and the close frame. One writer at a time
// owns the socket, and `writer` says which:
// - Beast and we never write at once: a write Beast starts while our frames
//   are on the wire is held until they are out, and our frames wait while
//   Beast writes.
// - Never inside each other's frame: Beast writes each control frame from
//   one buffer, but the socket may take it in parts; after a part our frames
//   wait for the rest (Writer::beastUnfinished), however late it comes. Our
//   frames go as one gathered write of whole frames, finished before anyone
//   else writes.
// - Beast keeps no state about our data: we never use its message writes,
//   so a write it starts at a frame boundary is always a control frame.
// - Nothing after the close frame: from the moment Beast starts to write it
//   (seen from the opcode of its first byte) frames are dropped, those
//   waiting and those asked for later (operation_aborted). Beast's close
//   may wait behind its own ping, which our frames would overtake: the
//   owner says when it begins to close (endFrames), and frames asked for
//   from then on are refused too.
// Frames are final, unmasked, uncompressed text frames: the server never
// masks, and permessage-deflate is never offered (Beast's default).
//
// Besides, bytes that arrived together with the upgrade request are read
// first, and the teardown that starts every end of the connection (a close
// either side began, or a protocol error Beast answers with a close frame)
// is reported at once, before the peer has answered it. Reads tell what
// they saw (whether one filled its room, how many bytes came), and the
// owner may keep Beast's next read from the socket until it has handed on
// the message it holds (holdReads).
//
// Internal to the server layer, Beast-heavy: include only from
// server/net/*.cpp and tests.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

namespace rc::server::detail {

template <class NextLayer>
class FrameTransport {
public:
    using executor_type = typename NextLayer::executor_type;

    // Who writes to the socket.
    enum class Writer {
        nobody,           // at a frame boundary
        beast,            // a write of Beast's is on the wire
        beastUnfinished,  // nobody, but Beast's last write went out in part: only its rest may follow
        frames,           // our gathered frames are on the wire
        framesUnfinished,  // nobody, but our last batch went out in part: only its rest may follow
    };

    // What the bytes on the wire are.
    enum class Phase {
        handshake,  // Beast's HTTP answer: no frame boundaries to speak of
        open,       // frames
        closed,     // Beast's close frame has started, or the connection ended: ours are dropped
    };

    explicit FrameTransport(NextLayer&& s, std::string early = {}) : next(std::move(s)), early(std::move(early)) {}
    FrameTransport(const FrameTransport&) = delete;
    FrameTransport& operator=(const FrameTransport&) = delete;

    ~FrameTransport() {
        if (waiting != nullptr) {
            waiting->discard();
        }
        assert(keptRead == nullptr);  // started before the owner's call returns
    }

    executor_type get_executor() noexcept { return next.get_executor(); }
    NextLayer& next_layer() noexcept { return next; }
    const NextLayer& next_layer() const noexcept { return next; }

    Writer writerNow() const { return writer; }

    // How many reads Beast has asked for: one that asks for none has its
    // next frame already in its own buffer.
    std::size_t readsStarted() const { return readsAsked; }

    // From here until startHeldRead, a read Beast asks of the socket is
    // kept, not started: the owner first hands on the message it has, and
    // no call on the socket comes before that.
    void holdReads() { holdingReads = true; }
    void startHeldRead() {
        holdingReads = false;
        if (keptRead != nullptr) {
            std::exchange(keptRead, nullptr)->start(*this);
        }
    }

    // Whether more bytes may have arrived already, as far as is known
    // without asking the socket: the last read filled all the room it had,
    // or bytes that came with the upgrade are still unread.
    bool mayHoldMoreInput() const { return lastReadFilled || !early.empty(); }

    // Bytes the socket has given Beast so far: a count that stands still
    // while the peer is silent.
    std::uint64_t bytesRead() const { return bytesReadSoFar; }
    Phase phaseNow() const { return phase; }

    // From the end of the opening handshake on, what Beast writes is frames.
    void beginFrames() {
        assert(phase == Phase::handshake);
        phase = Phase::open;
    }

    // The owner has begun to close: frames asked for from now on are refused
    // (operation_aborted), even while Beast's close frame still waits behind
    // another write of Beast's; a batch already handed over goes first.
    void endFrames() { framesEnded = true; }

    // Called once, at the first sign of the end (see async_teardown below).
    void onEnd(std::function<void()> report) { endReport = std::move(report); }

    // Whether a batch may go out at once: nobody is writing, and frames are
    // still wanted.
    bool canWriteFramesNow() const { return writer == Writer::nobody && phase == Phase::open && !framesEnded; }

    // Writes a batch of complete frames, in order, with what the socket takes
    // at once, and never waits: the next layer's synchronous write must not
    // block (a socket in non-blocking mode). True when it all went out; no
    // handler runs then. False when the socket took part or none of it, or
    // when frames cannot go out now: the same batch then goes to
    // async_write_frames, which writes only what is left of it.
    bool writeFramesNow(std::span<const boost::asio::const_buffer> frames) {
        if (!canWriteFramesNow()) {
            return false;
        }
        const std::size_t size = boost::asio::buffer_size(frames);
        boost::system::error_code ec;
        const std::size_t n = next.write_some(frames, ec);
        if (n == size) {
            return true;
        }
        if (n > 0) {
            // Mid-batch, maybe mid-frame: nothing else may write before the rest.
            writer = Writer::framesUnfinished;
            unfinished = frames;
            unfinishedWritten = n;
        }
        // A failed write leaves the error for async_write_frames to meet.
        return false;
    }

    // Writes complete frames in order, as one gathered write, once nobody
    // else is writing. One batch at a time; `frames` and the bytes they
    // point to stay valid until the handler runs. Completes with
    // operation_aborted, writing nothing, once the close frame has started.
    template <class Handler>
    auto async_write_frames(std::span<const boost::asio::const_buffer> frames, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, std::span<const boost::asio::const_buffer> f) { initiateFrames(f, std::move(h)); }, handler,
            frames);
    }

    // Beast's reads: the early bytes first.
    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        ++readsAsked;
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (early.empty()) {
                    if (holdingReads) {
                        holdRead(b, std::move(h));
                    } else {
                        startRead(b, std::move(h));
                    }
                    return;
                }
                const std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(early));
                early.erase(0, n);
                auto executor = boost::asio::get_associated_executor(h, get_executor());
                boost::asio::post(executor,
                                  boost::beast::bind_front_handler(std::move(h), boost::system::error_code{}, n));
            },
            handler, buffers);
    }

    // Beast's writes: held while our frames are on the wire.
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                if (writer == Writer::frames || writer == Writer::framesUnfinished) {
                    assert(held == nullptr);  // Beast writes one thing at a time
                    held = std::make_unique<HeldWrite<ConstBuffers, decltype(h)>>(b, std::move(h));
                    return;
                }
                startBeastWrite(b, std::move(h));
            },
            handler, buffers);
    }

    // The teardown has begun: no more frames, and the owner learns of it.
    void reportEnd() {
        enterClosed();
        if (endReport) {
            std::exchange(endReport, nullptr)();
        }
    }

private:
    // A handler of ours around the caller's: it runs where the caller's would,
    // and its memory comes from the caller's allocator.
    template <class Handler>
    struct Wrapped {
        FrameTransport* transport;
        Handler handler;

        using executor_type = boost::asio::associated_executor_t<Handler, FrameTransport::executor_type>;
        executor_type get_executor() const noexcept {
            return boost::asio::get_associated_executor(handler, transport->get_executor());
        }
        using allocator_type = boost::asio::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
    };

    // Notes whether a read of Beast's filled its room.
    template <class Handler>
    struct AfterRead : Wrapped<Handler> {
        std::size_t room;

        void operator()(boost::system::error_code ec, std::size_t n) {
            this->transport->lastReadFilled = !ec && room != 0 && n == room;
            this->transport->bytesReadSoFar += n;
            std::move(this->handler)(ec, n);
        }
    };

    template <class Buffers, class Handler>
    void startRead(const Buffers& buffers, Handler&& handler) {
        const std::size_t room = boost::asio::buffer_size(buffers);
        next.async_read_some(buffers, AfterRead<std::decay_t<Handler>>{{this, std::move(handler)}, room});
    }

    // A read kept until startHeldRead, in storage of the transport's own:
    // one per message, so it must not cost an allocation.
    struct HeldRead {
        virtual void start(FrameTransport& transport) = 0;  // also ends the object

    protected:
        ~HeldRead() = default;
    };
    template <class Buffers, class Handler>
    struct HeldReadOf final : HeldRead {
        HeldReadOf(const Buffers& b, Handler&& h) : buffers(b), handler(std::move(h)) {}
        void start(FrameTransport& transport) override {
            Buffers b = buffers;
            Handler h = std::move(handler);
            this->~HeldReadOf();
            transport.startRead(b, std::move(h));
        }
        Buffers buffers;
        Handler handler;
    };
    static constexpr std::size_t kHeldReadBytes = 512;

    template <class Buffers, class Handler>
    void holdRead(const Buffers& buffers, Handler&& handler) {
        using Kept = HeldReadOf<Buffers, std::decay_t<Handler>>;
        static_assert(sizeof(Kept) <= kHeldReadBytes && alignof(Kept) <= alignof(std::max_align_t));
        assert(keptRead == nullptr);  // Beast reads one thing at a time
        keptRead = ::new (static_cast<void*>(heldReadStorage)) Kept(buffers, std::move(handler));
    }

    // ---- Beast's side --------------------------------------------------------

    struct Held {
        virtual ~Held() = default;
        virtual void start(FrameTransport& transport) = 0;
    };
    template <class Buffers, class Handler>
    struct HeldWrite final : Held {
        HeldWrite(const Buffers& b, Handler&& h) : buffers(b), handler(std::move(h)) {}
        void start(FrameTransport& transport) override { transport.startBeastWrite(buffers, std::move(handler)); }
        Buffers buffers;
        Handler handler;
    };

    // Runs Beast's handler, then the frames that waited for it if Beast has
    // not started another write (the rest of its frame) by then.
    template <class Handler>
    struct AfterBeastWrite : Wrapped<Handler> {
        std::size_t size;

        void operator()(boost::system::error_code ec, std::size_t n) {
            FrameTransport& t = *this->transport;
            assert(t.writer == Writer::beast);
            t.writer = !ec && n < size ? Writer::beastUnfinished : Writer::nobody;
            // Waiting frames hold their owner, and with it `t`, through the call.
            const bool framesWait = t.waiting != nullptr;
            std::move(this->handler)(ec, n);
            if (framesWait) {
                t.startWaitingFrames();
            }
        }
    };

    template <class Buffers, class Handler>
    void startBeastWrite(const Buffers& buffers, Handler&& handler) {
        assert(writer == Writer::nobody || writer == Writer::beastUnfinished);
        if (phase != Phase::handshake && writer == Writer::nobody) {
            const int opcode = opcodeOf(buffers);
            assert(opcode < 0 || opcode >= 0x8);  // at a frame boundary Beast starts only control frames
            if (opcode == 0x8) {
                enterClosed();  // whatever waits now would follow the close frame
            }
        }
        writer = Writer::beast;
        const std::size_t size = boost::asio::buffer_size(buffers);
        next.async_write_some(buffers, AfterBeastWrite<std::decay_t<Handler>>{{this, std::move(handler)}, size});
    }

    // The opcode of the frame that starts `buffers`; -1 when they are empty.
    template <class Buffers>
    static int opcodeOf(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b = *it;
            if (b.size() != 0) {
                return *static_cast<const unsigned char*>(b.data()) & 0x0F;
            }
        }
        return -1;
    }

    void enterClosed() {
        phase = Phase::closed;
        dropWaitingFrames();
    }

    // ---- our frames ----------------------------------------------------------

    // A batch waiting for the socket, kept in its handler's own memory.
    struct Waiting {
        std::span<const boost::asio::const_buffer> frames;
        virtual void start(FrameTransport& transport) = 0;
        virtual void abort(FrameTransport& transport) = 0;
        virtual void discard() = 0;

    protected:
        explicit Waiting(std::span<const boost::asio::const_buffer> f) : frames(f) {}
        ~Waiting() = default;
    };

    template <class Handler>
    struct WaitingFrames final : Waiting {
        using Alloc = typename std::allocator_traits<
            boost::asio::associated_allocator_t<Handler>>::template rebind_alloc<WaitingFrames>;

        static WaitingFrames* make(std::span<const boost::asio::const_buffer> f, Handler&& h) {
            Alloc alloc(boost::asio::get_associated_allocator(h));
            WaitingFrames* p = std::allocator_traits<Alloc>::allocate(alloc, 1);
            return ::new (static_cast<void*>(p)) WaitingFrames(f, std::move(h), alloc);
        }

        WaitingFrames(std::span<const boost::asio::const_buffer> f, Handler&& h, const Alloc& a)
            : Waiting(f), handler(std::move(h)), alloc(a) {}

        // Each frees this block before the handler goes on, as Asio does.
        void start(FrameTransport& transport) override {
            const auto frames = this->frames;
            transport.startFrames(frames, release());
        }
        void abort(FrameTransport& transport) override { transport.completeAborted(release()); }
        void discard() override { release(); }

        Handler release() {
            Handler h = std::move(handler);
            Alloc a = alloc;
            this->~WaitingFrames();
            std::allocator_traits<Alloc>::deallocate(a, this, 1);
            return h;
        }

        Handler handler;
        Alloc alloc;
    };

    // Gives Beast back the socket before our handler runs: a write Beast
    // held goes first, and frames asked for in the handler wait for it.
    template <class Handler>
    struct AfterFrames : Wrapped<Handler> {

        void operator()(boost::system::error_code ec, std::size_t n) {
            FrameTransport& t = *this->transport;
            assert(t.writer == Writer::frames);
            t.writer = Writer::nobody;
            if (t.held != nullptr) {
                std::exchange(t.held, nullptr)->start(t);
            }
            std::move(this->handler)(ec, n);
        }
    };

    template <class Handler>
    void initiateFrames(std::span<const boost::asio::const_buffer> frames, Handler&& handler) {
        assert(phase != Phase::handshake);  // frames follow the handshake answer
        assert(waiting == nullptr && writer != Writer::frames);  // one batch at a time
        if (writer == Writer::framesUnfinished) {
            // The rest of a batch begun at once: it goes out even behind a
            // close begun meanwhile, or the peer would see half a frame.
            assert(frames.data() == unfinished.data() && frames.size() == unfinished.size());
            boost::beast::buffers_suffix<std::span<const boost::asio::const_buffer>> rest(frames);
            rest.consume(std::exchange(unfinishedWritten, 0));
            unfinished = {};
            startFrames(rest, std::move(handler));
        } else if (phase == Phase::closed || framesEnded) {
            completeAborted(std::move(handler));
        } else if (writer == Writer::nobody) {
            startFrames(frames, std::move(handler));
        } else {
            waiting = WaitingFrames<std::decay_t<Handler>>::make(frames, std::move(handler));
        }
    }

    void startWaitingFrames() {
        if (waiting != nullptr && writer == Writer::nobody) {
            std::exchange(waiting, nullptr)->start(*this);
        }
    }

    void dropWaitingFrames() {
        if (waiting != nullptr) {
            std::exchange(waiting, nullptr)->abort(*this);
        }
    }

    template <class Buffers, class Handler>
    void startFrames(const Buffers& frames, Handler&& handler) {
        assert(writer == Writer::framesUnfinished || (writer == Writer::nobody && phase == Phase::open));
        writer = Writer::frames;
        boost::asio::async_write(next, frames, AfterFrames<std::decay_t<Handler>>{{this, std::move(handler)}});
    }

    // Never from inside the initiating call: through the handler's executor.
    template <class Handler>
    void completeAborted(Handler&& handler) {
        auto executor = boost::asio::get_associated_executor(handler, get_executor());
        boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler),
                                                                     boost::asio::error::operation_aborted,
                                                                     std::size_t{0}));
    }

    NextLayer next;
    std::string early;
    Writer writer = Writer::nobody;
    Phase phase = Phase::handshake;
    bool framesEnded = false;    // the owner has begun to close
    Waiting* waiting = nullptr;    // a batch waiting for the socket
    std::span<const boost::asio::const_buffer> unfinished;  // the batch begun at once, while framesUnfinished
    std::size_t unfinishedWritten = 0;                      // and how much of it is out
    std::unique_ptr<Held> held;  // Beast's write, waiting for our frames
    std::function<void()> endReport;
    std::size_t readsAsked = 0;
    bool lastReadFilled = false;
    std::uint64_t bytesReadSoFar = 0;
    bool holdingReads = false;
    HeldRead* keptRead = nullptr;
    alignas(std::max_align_t) unsigned char heldReadStorage[kHeldReadBytes];
};

// Beast ends every connection through here: the owner hears of it first.
template <class NextLayer>
void teardown(boost::beast::role_type role, FrameTransport<NextLayer>& transport, boost::system::error_code& ec) {
    transport.reportEnd();
    using boost::beast::websocket::teardown;
    teardown(role, transport.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, FrameTransport<NextLayer>& transport, Handler&& handler) {
    transport.reportEnd();
    using boost::beast::websocket::async_teardown;
    async_teardown(role, transport.next_layer(), std::forward<Handler>(handler));
}

}  // namespace rc::server::detail
