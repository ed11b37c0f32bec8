// The WebSocket session's rest and its gathered writes, over real sockets on
// loopback, with the server's worker run by the test: it counts the worker's
// turns, and reads the server's count of gathered writes on the worker. A
// route relays each controller message to the one game inside the read
// handler, as the hub does. The controller is a raw socket, so the test
// cuts its bytes exactly.

#include "server/net/frame_queue.hpp"
#include "server/net/server_state.hpp"
#include "server/shared_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_client.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rc::server::detail::ServerState;
using rc::server::detail::Session;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using rc::test::eventually;
using rc::test::WebSocketClient;

// The room Beast's WebSocket reads ask of the socket from an empty buffer:
// the size of the stream's own read buffer, which Beast keeps private.
constexpr std::size_t kReadRoom = 1536;

// The server's listener, its sessions and its worker thread, which counts
// the handlers it runs.
class Server {
public:
    Server() : state(limits, 64, context) {
        rc::server::WebSocketRoute game;
        game.onOpen = [this](rc::server::Connection* c) { gameConnection = c; };
        game.onClose = [this](rc::server::Connection* c) {
            if (gameConnection == c) {
                gameConnection = nullptr;
            }
        };
        state.webSocketRoutes.emplace("/ws/game", std::move(game));
        rc::server::WebSocketRoute controller;
        controller.onMessage = [this](rc::server::Connection*, std::string_view payload) {
            if (gameConnection != nullptr) {
                gameConnection->sendText(rc::server::SharedText(payload));
            }
        };
        state.webSocketRoutes.emplace("/ws/controller", std::move(controller));
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept();
        thread = std::thread([this] {
            while (context.run_one() != 0) {
                turns.fetch_add(1);
            }
        });
    }

    ~Server() {
        net::post(context, [this] {
            state.stopping = true;
            boost::system::error_code ec;
            acceptor.close(ec);
            const std::vector<Session*> open(state.sessions.begin(), state.sessions.end());
            for (Session* session : open) {
                session->abort();
            }
        });
        guard.reset();
        thread.join();
    }

    // Runs `f` on the worker and waits for its answer.
    template <class F>
    auto onWorker(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto answer = task.get_future();
        net::post(context, [&task] { task(); });
        return answer.get();
    }

    std::uint64_t gatheredWrites() {
        return onWorker([this] { return state.gatheredWrites; });
    }
    bool hasGame() {
        return onWorker([this] { return gameConnection != nullptr; });
    }

    std::uint16_t port = 0;
    std::atomic<std::uint64_t> turns{0};  // handlers the worker has run

private:
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) {
                return;  // closed
            }
            rc::server::detail::ConnectionSlot slot = state.gate.admit("127.0.0.1");
            socket.set_option(tcp::no_delay(true), ec);
            rc::server::detail::startHttpSession(std::move(socket), std::move(slot), state);
            accept();
        });
    }

    rc::server::ServerLimits limits;
    net::io_context context{1};
    ServerState state;
    tcp::acceptor acceptor{context};
    net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
    rc::server::Connection* gameConnection = nullptr;  // worker only
    std::thread thread;
};

// A masked text frame, as a client sends it.
std::string maskedFrame(const std::string& payload) {
    EXPECT_LT(payload.size(), 126u);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return frame;
}

// Payloads "<tag> 0", "<tag> 1"... each padded with dots to `size` bytes.
std::vector<std::string> payloads(const std::string& tag, std::size_t count, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string p = tag + " " + std::to_string(i);
        p.resize(size, '.');
        out.push_back(p);
    }
    return out;
}

std::string framesOf(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& t : texts) {
        bytes += maskedFrame(t);
    }
    return bytes;
}

// A controller that writes its bytes as the test cuts them; `withUpgrade`
// goes in the same write as the upgrade request, one segment on loopback,
// behind a header of `padding` bytes.
class RawController {
public:
    RawController(std::uint16_t port, const std::string& withUpgrade = {}, std::size_t padding = 0)
        : socket(io) {
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
        std::string request =
            "GET /ws/controller HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (padding > 0) {
            request += "X-Padding: " + std::string(padding, 'p') + "\r\n";
        }
        net::write(socket, net::buffer(request + "\r\n" + withUpgrade));
        std::string answer;
        net::read_until(socket, net::dynamic_buffer(answer), "\r\n\r\n");
        upgraded = answer.starts_with("HTTP/1.1 101");
    }

    void write(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }

    bool upgraded = false;

private:
    net::io_context io;
    tcp::socket socket;
};

std::unique_ptr<WebSocketClient> connectGame(Server& server) {
    auto game = WebSocketClient::connect(server.port, "/ws/game");
    EXPECT_TRUE(game);
    EXPECT_TRUE(eventually([&] { return server.hasGame(); }));
    return game;
}

// Up to the first that is missing or out of place.
void expectTexts(WebSocketClient& game, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
        const std::optional<std::string> got = game.nextText(5s);
        EXPECT_EQ(got, t);
        if (got != t) {
            return;
        }
    }
}

}  // namespace

// A burst that arrives in one read: each message but the last has the next
// in Beast's buffer, so the session rests while they are relayed, and the
// game's connection takes them in one gathered write, up to its bound.
TEST(GatheredWrite, ABurstThatArrivesTogetherGoesOutInOneWriteUpToTheBound) {
    Server server;
    auto game = connectGame(server);
    ASSERT_TRUE(game);
    struct Case {
        std::size_t states;
        std::uint64_t writes;
    };
    constexpr std::size_t kBound = rc::server::detail::FrameQueue::kMaxGather;
    for (const Case c : {Case{1, 1}, Case{12, 1}, Case{kBound, 1}, Case{kBound + 1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.states << " states");
        const std::vector<std::string> texts = payloads("burst", c.states, 8);
        const std::string bytes = framesOf(texts);
        ASSERT_LT(bytes.size(), kReadRoom) << "one read takes the burst";
        RawController controller(server.port);
        ASSERT_TRUE(controller.upgraded);
        const std::uint64_t before = server.gatheredWrites();
        const std::size_t received = game->received();
        controller.write(bytes);
        expectTexts(*game, texts);
        EXPECT_EQ(game->received(), received + c.states);
        EXPECT_EQ(server.gatheredWrites() - before, c.writes);
    }
}

// States in the upgrade's own segment are at hand as the session starts:
// they go out in one gathered write. Behind a long header the request
// reader takes more of them with it than one of Beast's reads has room
// for; that read ends at a frame boundary (64-byte frames), so the next is
// asked at once, and only the bytes still unread say that more is at hand.
TEST(GatheredWrite, StatesInTheSameSegmentAsTheUpgradeGoOutGathered) {
    Server server;
    auto game = connectGame(server);
    ASSERT_TRUE(game);
    struct Case {
        const char* what;
        std::size_t padding;
        std::size_t states;
        std::size_t frameBytes;
    };
    static_assert(kReadRoom % 64 == 0);
    for (const Case c : {Case{"a short request", 0, 5, 46}, Case{"behind a long header", 6200, 40, 64}}) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> texts = payloads("early", c.states, c.frameBytes - 6);
        const std::string bytes = framesOf(texts);
        ASSERT_EQ(bytes.size(), c.states * c.frameBytes);
        if (c.padding > 0) {
            ASSERT_GT(bytes.size(), kReadRoom);
        }
        const std::uint64_t before = server.gatheredWrites();
        const std::size_t received = game->received();
        RawController controller(server.port, bytes, c.padding);
        ASSERT_TRUE(controller.upgraded);
        expectTexts(*game, texts);
        EXPECT_EQ(game->received(), received + c.states);
        EXPECT_EQ(server.gatheredWrites() - before, 1u);
    }
}

// One read fills its room with whole states and the first bytes of the
// next, and the controller stalls there: the session rests only while
// messages keep coming, so the game has the whole states at once, and the
// worker stays still while the rest of the last one is awaited.
TEST(GatheredWrite, AStallAfterAFullReadHoldsNothingBackAndTheWorkerRests) {
    Server server;
    auto game = connectGame(server);
    ASSERT_TRUE(game);
    RawController controller(server.port);
    ASSERT_TRUE(controller.upgraded);
    constexpr std::size_t kFrame = 100;  // bytes on the wire: a 94-byte payload
    const std::vector<std::string> texts = payloads("full", kReadRoom / kFrame + 1, kFrame - 6);
    const std::string bytes = framesOf(texts);
    ASSERT_EQ(bytes.size(), texts.size() * kFrame);
    const std::vector<std::string> whole(texts.begin(), texts.end() - 1);

    controller.write(bytes.substr(0, kReadRoom));  // the last state cut in its payload
    EXPECT_TRUE(eventually([&] { return game->received() >= whole.size(); }, 5s, 1ms))
        << "only " << game->received() << " of " << whole.size() << " states arrived";
    expectTexts(*game, whole);
    const std::uint64_t turns = server.turns.load();
    EXPECT_TRUE(game->quietFor(300ms));
    EXPECT_LT(server.turns.load() - turns, 10u) << "the worker spins while the controller stalls";

    controller.write(bytes.substr(kReadRoom));
    expectTexts(*game, {texts.back()});
}
