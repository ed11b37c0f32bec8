// The frame transport alone, over Beast's test stream: the socket takes
// every write in parts as small as one byte, so each path where a write goes
// out in part is taken. What reaches the peer is parsed frame by frame.

#include "server/net/frame_transport.hpp"
#include "server/shared_text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using rc::server::SharedText;
using Transport = rc::server::detail::FrameTransport<beast::test::stream>;
using Writer = Transport::Writer;
using namespace std::chrono_literals;

namespace {

// A game's opening handshake, as the peer writes it.
constexpr const char* kUpgradeRequest =
    "GET /ws/game HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

constexpr unsigned kText = 0x1;
constexpr unsigned kClose = 0x8;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;

// Socket write sizes: one byte, sizes that end inside a frame's header or
// payload, and one that takes every write whole.
const std::size_t kWriteSizes[] = {1, 2, 3, 5, 7, 13, 64, 1 << 20};

struct Frame {
    unsigned opcode = 0;
    std::string payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) { return out << "{" << f.opcode << " " << f.payload << "}"; }

// What a server's frames on the wire amount to. `error` is set at the
// first byte that breaks the rules for a server's frame: not final,
// reserved bits, masked, an unknown opcode, anything after the close frame,
// or a frame cut off at the end.
struct Wire {
    std::vector<Frame> frames;
    std::string error;
};

Wire parseWire(std::string_view bytes) {
    Wire wire;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    while (!bytes.empty()) {
        if (!wire.frames.empty() && wire.frames.back().opcode == kClose) {
            wire.error = std::to_string(bytes.size()) + " bytes after the close frame";
            return wire;
        }
        if (bytes.size() < 2) {
            wire.error = "a frame cut off in its header";
            return wire;
        }
        Frame frame;
        frame.opcode = byte(0) & 0x0F;
        if ((byte(0) & 0xF0) != 0x80 || (byte(1) & 0x80) != 0 ||
            (frame.opcode != kText && frame.opcode != kClose && frame.opcode != kPing && frame.opcode != kPong)) {
            wire.error = "a broken frame header after " + std::to_string(wire.frames.size()) + " frames";
            return wire;
        }
        std::size_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (bytes.size() < header) {
                wire.error = "a frame cut off in its header";
                return wire;
            }
            length = 0;
            for (std::size_t i = 2; i < header; ++i) {
                length = (length << 8) | byte(i);
            }
        }
        if (bytes.size() < header + length) {
            wire.error = "a frame cut off in its payload";
            return wire;
        }
        frame.payload = std::string(bytes.substr(header, length));
        wire.frames.push_back(frame);
        bytes.remove_prefix(header + length);
    }
    return wire;
}

// A control frame as Beast writes it: final, unmasked, one buffer.
std::string controlFrame(unsigned opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
    frame.append(payload);
    return frame;
}

// A batch of our frames and the buffers a write takes.
struct Batch {
    explicit Batch(const std::vector<std::string>& payloads) {
        for (const std::string& p : payloads) {
            texts.emplace_back(p);
        }
        for (const SharedText& t : texts) {
            buffers.emplace_back(t.frame().data(), t.frame().size());
        }
    }
    std::vector<SharedText> texts;
    std::vector<net::const_buffer> buffers;
};

std::vector<Frame> texts(const std::vector<std::string>& payloads) {
    std::vector<Frame> out;
    for (const std::string& p : payloads) {
        out.push_back({kText, p});
    }
    return out;
}

// A transport on one end of a test stream, already past the handshake.
struct Rig {
    explicit Rig(std::size_t writeSize) : peer(io), transport(connected(writeSize)) { transport.beginFrames(); }

    beast::test::stream connected(std::size_t writeSize) {
        beast::test::stream ours(io);
        ours.connect(peer);
        ours.write_size(writeSize);
        return ours;
    }

    Wire wire() const { return parseWire(std::string_view(peer.str().data(), peer.str().size())); }

    net::io_context io;
    beast::test::stream peer;
    Transport transport;
};

// Writes one whole frame through the transport the way Beast's composed
// write does: write_some until it is all out. With `deferRest` each rest is
// started later, from a posted handler, as any writer above the transport
// may do; `afterPart` runs between a part and its rest.
class BeastLikeWrite {
public:
    BeastLikeWrite(Rig& r, std::string f, bool defer) : rig(r), frame(std::move(f)), deferRest(defer) {}

    std::function<void()> afterPart;
    std::function<void()> onDone;
    bool done = false;

    void start() {
        rig.transport.async_write_some(net::buffer(frame.data() + written, frame.size() - written),
                                       [this](boost::system::error_code ec, std::size_t n) { onPart(ec, n); });
    }

private:
    void onPart(boost::system::error_code ec, std::size_t n) {
        ASSERT_FALSE(ec);
        written += n;
        if (written == frame.size()) {
            done = true;
            if (onDone) {
                onDone();
            }
            return;
        }
        if (afterPart) {
            std::exchange(afterPart, nullptr)();
        }
        if (deferRest) {
            net::post(rig.io, [this] { start(); });
        } else {
            start();
        }
    }

    Rig& rig;
    std::string frame;
    std::size_t written = 0;
    bool deferRest;
};

struct Completion {
    bool done = false;
    boost::system::error_code ec;
    std::size_t bytes = 0;
    auto handler() {
        return [this](boost::system::error_code e, std::size_t n) {
            done = true;
            ec = e;
            bytes = n;
        };
    }
};

// Beast's WebSocket stream on a transport, past the opening handshake, and
// the peer's end of the test stream.
struct AcceptedWebSocket {
    explicit AcceptedWebSocket(std::size_t writeSize) : peer(io), ws(connected(writeSize)) {
        ws.async_accept([this](boost::system::error_code ec) {
            EXPECT_FALSE(ec);
            accepted = !ec;
            ws.next_layer().beginFrames();
        });
        while (!accepted && io.run_one_for(10s) != 0) {
        }
        io.restart();
        EXPECT_TRUE(std::string(peer.str()).starts_with("HTTP/1.1 101"));
        peer.clear();
    }

    beast::test::stream connected(std::size_t writeSize) {
        beast::test::stream ours(io);
        ours.connect(peer);
        ours.append(kUpgradeRequest);
        ours.write_size(writeSize);
        return ours;
    }

    Transport& transport() { return ws.next_layer(); }
    Wire wire() const { return parseWire(std::string_view(peer.str().data(), peer.str().size())); }

    net::io_context io;
    beast::test::stream peer;
    websocket::stream<Transport> ws;
    bool accepted = false;
};

}  // namespace

TEST(FrameTransport, OurFramesWaitForTheRestOfAFrameBeastWroteInPart) {
    const std::vector<std::string> payloads = {"one", "two", std::string(300, 'x')};
    for (const std::size_t writeSize : {1, 2, 3, 5}) {
        for (const bool deferRest : {true, false}) {
            SCOPED_TRACE(testing::Message() << "write size " << writeSize << (deferRest ? ", rest later" : ""));
            Rig rig(writeSize);
            BeastLikeWrite ping(rig, controlFrame(kPing, "keep-alive"), deferRest);
            Batch batch(payloads);
            Completion frames;
            // Between the first part of the ping and its rest.
            ping.afterPart = [&] {
                EXPECT_EQ(rig.transport.writerNow(), Writer::beastUnfinished);
                rig.transport.async_write_frames(batch.buffers, frames.handler());
            };
            ping.start();
            rig.io.run();

            EXPECT_TRUE(ping.done);
            ASSERT_TRUE(frames.done);
            EXPECT_FALSE(frames.ec);
            const Wire wire = rig.wire();
            EXPECT_EQ(wire.error, "");
            std::vector<Frame> expected = {{kPing, "keep-alive"}};
            for (const Frame& f : texts(payloads)) {
                expected.push_back(f);
            }
            EXPECT_EQ(wire.frames, expected);
            EXPECT_EQ(rig.transport.writerNow(), Writer::nobody);
        }
    }
}

TEST(FrameTransport, BeastsFramesWaitForOurBatchToGoOutWhole) {
    std::vector<std::string> payloads;
    for (int i = 0; i < 40; ++i) {
        payloads.push_back("message " + std::to_string(i));
    }
    for (const std::size_t writeSize : kWriteSizes) {
        SCOPED_TRACE(testing::Message() << "write size " << writeSize);
        Rig rig(writeSize);
        Batch batch(payloads);
        Completion frames;
        BeastLikeWrite pong(rig, controlFrame(kPong, "answer"), false);
        rig.transport.async_write_frames(batch.buffers, frames.handler());
        EXPECT_EQ(rig.transport.writerNow(), Writer::frames);
        // Beast writes while the batch is on the wire: it is held.
        pong.start();
        rig.io.run();

        ASSERT_TRUE(frames.done);
        EXPECT_FALSE(frames.ec);
        EXPECT_TRUE(pong.done);
        const Wire wire = rig.wire();
        EXPECT_EQ(wire.error, "");
        std::vector<Frame> expected = texts(payloads);
        expected.push_back({kPong, "answer"});
        EXPECT_EQ(wire.frames, expected);
    }
}

TEST(FrameTransport, NothingFollowsTheCloseFrame) {
    // A batch waits while Beast pings; the ping's writer then starts the
    // close frame; a batch asked for after that is refused as well.
    for (const std::size_t writeSize : kWriteSizes) {
        for (const bool deferRest : {true, false}) {
            SCOPED_TRACE(testing::Message() << "write size " << writeSize << (deferRest ? ", rest later" : ""));
            Rig rig(writeSize);
            BeastLikeWrite ping(rig, controlFrame(kPing, "p"), deferRest);
            BeastLikeWrite close(rig, controlFrame(kClose, "\x03\xe8"), deferRest);
            Batch waiting({"queued before the close"});
            Batch later({"asked for after the close"});
            Completion waitingDone;
            Completion laterDone;
            ping.start();
            rig.transport.async_write_frames(waiting.buffers, waitingDone.handler());
            ping.onDone = [&] { close.start(); };
            close.onDone = [&] { rig.transport.async_write_frames(later.buffers, laterDone.handler()); };
            rig.io.run();

            ASSERT_TRUE(close.done);
            ASSERT_TRUE(waitingDone.done);
            ASSERT_TRUE(laterDone.done);
            EXPECT_EQ(waitingDone.ec, net::error::operation_aborted);
            EXPECT_EQ(waitingDone.bytes, 0u);
            EXPECT_EQ(laterDone.ec, net::error::operation_aborted);
            const Wire wire = rig.wire();
            EXPECT_EQ(wire.error, "");
            EXPECT_EQ(wire.frames, (std::vector<Frame>{{kPing, "p"}, {kClose, "\x03\xe8"}}));
            EXPECT_EQ(rig.transport.phaseNow(), Transport::Phase::closed);
        }
    }
}

// Beast's own traffic against ours: Beast's pings, its pongs to the peer's
// pings and its close frame, while batch after batch of ours is written.
TEST(FrameTransport, UnderBeastsOwnWritesFramesGoOutWholeAndInOrder) {
    for (const std::size_t writeSize : kWriteSizes) {
        SCOPED_TRACE(testing::Message() << "write size " << writeSize);
        net::io_context io;
        beast::test::stream peer(io);
        beast::test::stream ours(io);
        ours.connect(peer);
        ours.append(kUpgradeRequest);
        ours.write_size(writeSize);
        websocket::stream<Transport> ws(std::move(ours));
        Transport& transport = ws.next_layer();

        bool accepted = false;
        ws.async_accept([&](boost::system::error_code ec) {
            ASSERT_FALSE(ec);
            accepted = true;
            transport.beginFrames();
        });
        while (!accepted && io.run_one_for(10s) != 0) {
        }
        ASSERT_TRUE(accepted);
        io.restart();  // it ran out of work after the handshake
        const std::string handshake(peer.str());
        ASSERT_TRUE(handshake.starts_with("HTTP/1.1 101"));
        peer.clear();

        // The peer's pings, masked, for Beast's read to answer.
        const auto peerPing = [&](const std::string& payload) {
            const unsigned char mask[4] = {1, 2, 3, 4};
            std::string frame{static_cast<char>(0x80 | kPing), static_cast<char>(0x80 | payload.size())};
            frame.append(reinterpret_cast<const char*>(mask), 4);
            for (std::size_t i = 0; i < payload.size(); ++i) {
                frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
            }
            net::write(peer, net::buffer(frame));
        };
        beast::flat_buffer readBuffer;
        ws.async_read(readBuffer, [](boost::system::error_code, std::size_t) {});

        constexpr int kBatches = 30;
        std::vector<std::string> sent;
        std::vector<std::unique_ptr<Batch>> batches;
        int batchesDone = 0;
        std::function<void()> nextBatch = [&] {
            std::vector<std::string> payloads;
            for (int i = 0; i < batchesDone % 7 + 1; ++i) {
                payloads.push_back("m" + std::to_string(sent.size()) + std::string(sent.size() % 150, '.'));
                sent.push_back(payloads.back());
            }
            batches.push_back(std::make_unique<Batch>(payloads));
            transport.async_write_frames(batches.back()->buffers, [&](boost::system::error_code ec, std::size_t) {
                ASSERT_FALSE(ec);
                if (++batchesDone % 4 == 0) {
                    peerPing("q" + std::to_string(batchesDone));
                }
                if (batchesDone < kBatches) {
                    nextBatch();
                }
            });
        };
        int pings = 0;
        std::function<void()> nextPing = [&] {
            ws.async_ping(websocket::ping_data(("p" + std::to_string(pings)).c_str()), [&](boost::system::error_code ec) {
                ASSERT_FALSE(ec);
                if (++pings < 10 && batchesDone < kBatches) {
                    nextPing();
                }
            });
        };
        nextBatch();
        nextPing();
        while (batchesDone < kBatches && io.run_one_for(10s) != 0) {
        }
        ASSERT_EQ(batchesDone, kBatches);

        // The close frame, then a batch that must stay off the wire.
        ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
        Batch afterClose({"after the close"});
        Completion refused;
        transport.async_write_frames(afterClose.buffers, refused.handler());
        while (!refused.done && io.run_one_for(10s) != 0) {
        }
        io.poll();
        EXPECT_EQ(refused.ec, net::error::operation_aborted);

        const Wire wire = parseWire(std::string_view(peer.str().data(), peer.str().size()));
        EXPECT_EQ(wire.error, "");
        std::vector<std::string> data;
        int pingsSeen = 0;
        int pongsSeen = 0;
        for (const Frame& f : wire.frames) {
            if (f.opcode == kText) {
                data.push_back(f.payload);
            } else if (f.opcode == kPing) {
                EXPECT_EQ(f.payload, "p" + std::to_string(pingsSeen++));
            } else if (f.opcode == kPong) {
                ++pongsSeen;
            }
        }
        EXPECT_EQ(data, sent);
        EXPECT_EQ(pingsSeen, pings);
        EXPECT_GT(pongsSeen, 0);
        ASSERT_FALSE(wire.frames.empty());
        EXPECT_EQ(wire.frames.back().opcode, kClose);
    }
}

// The owner's close waits behind Beast's own ping (Beast writes one thing at
// a time): frames asked for once the owner began to close never go out, not
// even ahead of the close frame; a batch handed over before still goes first.
TEST(FrameTransport, NoFrameAskedForAfterTheCloseBeganGoesOutBehindBeastsPing) {
    for (const std::size_t writeSize : kWriteSizes) {
        for (const bool batchBefore : {false, true}) {
            SCOPED_TRACE(testing::Message() << "write size " << writeSize << (batchBefore ? ", a batch before" : ""));
            AcceptedWebSocket a(writeSize);
            bool pinged = false;
            a.ws.async_ping(websocket::ping_data("p"), [&](boost::system::error_code ec) {
                EXPECT_FALSE(ec);
                pinged = true;
            });
            // The ping is on its way and holds Beast's writing.
            Batch before({"handed over before the close"});
            Batch after({"asked for after the close began"});
            Completion beforeDone;
            Completion afterDone;
            const auto sendAfter = [&] { a.transport().async_write_frames(after.buffers, afterDone.handler()); };
            if (batchBefore) {
                // One batch at a time: the next is asked for once it is done.
                a.transport().async_write_frames(before.buffers, [&](boost::system::error_code ec, std::size_t n) {
                    beforeDone.handler()(ec, n);
                    sendAfter();
                });
            }
            // The owner's close: first the transport, then Beast's close frame.
            a.transport().endFrames();
            a.ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
            if (!batchBefore) {
                sendAfter();
            }
            while (!(pinged && afterDone.done && (!batchBefore || beforeDone.done)) && a.io.run_one_for(10s) != 0) {
            }
            a.io.poll();

            ASSERT_TRUE(afterDone.done);
            EXPECT_EQ(afterDone.ec, net::error::operation_aborted);
            const Wire wire = a.wire();
            EXPECT_EQ(wire.error, "");
            std::vector<Frame> expected = {{kPing, "p"}};
            if (batchBefore) {
                EXPECT_FALSE(beforeDone.ec);
                expected.push_back({kText, "handed over before the close"});
            }
            expected.push_back({kClose, std::string("\x03\xe8", 2)});
            EXPECT_EQ(wire.frames, expected);
        }
    }
}

TEST(FrameTransport, AMessageBeastHasReadAlreadyAsksForNoBytes) {
    // Sessions tell that the next message is at hand by this: a read that
    // Beast answers from what it holds never asks the transport.
    net::io_context io;
    websocket::stream<beast::test::stream> client(io);
    websocket::stream<Transport> server(beast::test::stream{io});
    client.next_layer().connect(server.next_layer().next_layer());
    server.async_accept([](boost::system::error_code ec) { EXPECT_FALSE(ec); });
    client.async_handshake("localhost", "/", [](boost::system::error_code ec) { EXPECT_FALSE(ec); });
    io.run();
    io.restart();
    server.next_layer().beginFrames();
    // Both arrive before the server reads, as under load.
    client.write(net::buffer(std::string_view("one")));
    client.write(net::buffer(std::string_view("two")));

    beast::flat_buffer buffer;
    std::vector<std::string> got;
    const auto read = [&] {
        server.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
            ASSERT_FALSE(ec);
            got.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
        });
    };
    read();
    EXPECT_GT(server.next_layer().readsStarted(), 0u);
    io.run();
    io.restart();
    ASSERT_EQ(got, (std::vector<std::string>{"one"}));

    const std::size_t asked = server.next_layer().readsStarted();
    read();
    EXPECT_EQ(server.next_layer().readsStarted(), asked) << "the second message was read with the first";
    io.run();
    io.restart();
    ASSERT_EQ(got, (std::vector<std::string>{"one", "two"}));

    read();  // nothing held now: Beast asks
    EXPECT_GT(server.next_layer().readsStarted(), asked);
}

// A batch written at once goes out whole in the call when the socket takes
// it all; when it takes a part, the rest follows through async_write_frames
// before anything of Beast's, and a Beast write started in between waits.
TEST(FrameTransport, ABatchWrittenAtOnceThatTheSocketTakesInPartIsFinishedFirst) {
    const std::vector<std::string> payloads = {"one", "two", std::string(300, 'x'), "four"};
    for (const std::size_t writeSize : kWriteSizes) {
        SCOPED_TRACE(testing::Message() << "write size " << writeSize);
        Rig rig(writeSize);
        Batch batch(payloads);
        ASSERT_TRUE(rig.transport.canWriteFramesNow());
        const bool whole = rig.transport.writeFramesNow(batch.buffers);
        std::vector<Frame> expected = texts(payloads);
        if (whole) {
            EXPECT_EQ(rig.transport.writerNow(), Writer::nobody);
            EXPECT_EQ(rig.wire().frames, expected) << "written in the call, with no turn of the context";
            continue;
        }
        EXPECT_EQ(rig.transport.writerNow(), Writer::framesUnfinished);
        BeastLikeWrite pong(rig, controlFrame(kPong, "answer"), false);
        pong.start();  // held: only the batch's rest may follow
        Completion rest;
        rig.transport.async_write_frames(batch.buffers, rest.handler());
        rig.io.run();

        ASSERT_TRUE(rest.done);
        EXPECT_FALSE(rest.ec);
        EXPECT_TRUE(pong.done);
        const Wire wire = rig.wire();
        EXPECT_EQ(wire.error, "");
        expected.push_back({kPong, "answer"});
        EXPECT_EQ(wire.frames, expected);
        EXPECT_EQ(rig.transport.writerNow(), Writer::nobody);
    }
}

// When frames may not go out now, writing at once writes nothing, and the
// batch goes the usual way: after Beast's frame, or refused after the close.
TEST(FrameTransport, WritingAtOnceWritesNothingWhileOthersOwnTheSocketOrAfterTheClose) {
    enum class Owner { beast, beastUnfinished, closeFrame, ownerClosing };
    for (const Owner owner : {Owner::beast, Owner::beastUnfinished, Owner::closeFrame, Owner::ownerClosing}) {
        SCOPED_TRACE(static_cast<int>(owner));
        Rig rig(owner == Owner::beastUnfinished ? 3 : 1 << 20);
        BeastLikeWrite ping(rig, controlFrame(owner == Owner::closeFrame ? kClose : kPing, "pp"), true);
        Batch batch({"a frame"});
        Completion done;
        bool tried = false;
        const auto tryNow = [&] {
            tried = true;
            EXPECT_FALSE(rig.transport.canWriteFramesNow());
            EXPECT_FALSE(rig.transport.writeFramesNow(batch.buffers));
            rig.transport.async_write_frames(batch.buffers, done.handler());
        };
        if (owner == Owner::beastUnfinished) {
            ping.afterPart = tryNow;  // between the parts of Beast's frame
            ping.start();
        } else if (owner == Owner::ownerClosing) {
            rig.transport.endFrames();
            tryNow();
        } else {
            ping.start();  // on the wire, not yet done
            tryNow();
        }
        rig.io.run();

        ASSERT_TRUE(tried);
        ASSERT_TRUE(done.done);
        const Wire wire = rig.wire();
        EXPECT_EQ(wire.error, "");
        std::vector<Frame> expected;
        if (owner != Owner::ownerClosing) {
            expected.push_back({owner == Owner::closeFrame ? kClose : kPing, "pp"});
        }
        if (owner == Owner::beast || owner == Owner::beastUnfinished) {
            EXPECT_FALSE(done.ec);
            expected.push_back({kText, "a frame"});
        } else {
            EXPECT_EQ(done.ec, net::error::operation_aborted);
        }
        EXPECT_EQ(wire.frames, expected);
    }
}

TEST(FrameTransport, AReadThatFillsItsRoomSaysMoreMayBeWaiting) {
    // Sessions take a full read, or bytes that came with the upgrade and
    // are still unread, as a sign that more is at hand, and watch the count
    // of bytes the socket gave for a silent peer. The same ten bytes come
    // from the socket, or with the upgrade: then the socket gives none.
    struct Case {
        std::size_t room;
        std::size_t got;
        bool more;
    };
    for (const bool withUpgrade : {false, true}) {
        SCOPED_TRACE(withUpgrade ? "bytes that came with the upgrade" : "bytes from the socket");
        net::io_context io;
        beast::test::stream peer(io);
        Transport transport(beast::test::stream{io}, withUpgrade ? "0123456789" : "");
        transport.next_layer().connect(peer);
        EXPECT_EQ(transport.mayHoldMoreInput(), withUpgrade);
        if (!withUpgrade) {
            peer.write_some(net::buffer(std::string_view("0123456789")));
        }
        std::uint64_t before = transport.bytesRead();
        std::string text;
        for (const Case c : {Case{4, 4, true}, Case{4, 4, true}, Case{8, 2, false}}) {
            std::string into(c.room, '\0');
            Completion read;
            transport.async_read_some(net::buffer(into), read.handler());
            io.run();
            io.restart();
            ASSERT_TRUE(read.done);
            EXPECT_EQ(read.bytes, c.got);
            text += into.substr(0, c.got);
            EXPECT_EQ(transport.mayHoldMoreInput(), c.more) << "room " << c.room;
            EXPECT_EQ(transport.bytesRead(), before + (withUpgrade ? 0 : c.got));
            before = transport.bytesRead();
        }
        EXPECT_EQ(text, "0123456789");
    }
}
