// The two WebSocket endpoints against a real server on loopback.

#include "server/net/http_server.hpp"
#include "server/shared_text.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace rc::test;
using namespace std::chrono_literals;
using Client = std::unique_ptr<WebSocketClient>;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connects a game and takes the two messages every new game gets.
Client connectGame(TestRelay& relay, const std::string& expectedState = kNeutral,
                   const std::string& expectedPresence = kPresenceOff) {
    Client game = WebSocketClient::connect(relay.port, "/ws/game");
    EXPECT_TRUE(game);
    if (game) {
        EXPECT_EQ(game->nextText(), expectedState);
        EXPECT_EQ(game->nextText(), expectedPresence);
    }
    return game;
}

Client connectController(TestRelay& relay) {
    const int before = relay.stats.controllers.load();
    Client controller = WebSocketClient::connect(relay.port, "/ws/controller");
    EXPECT_TRUE(controller);
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == before + 1; }));
    return controller;
}

// A valid controller message padded with trailing blanks to `size` bytes.
std::string paddedMessage(std::uint32_t buttons, std::size_t size) {
    std::string text = controllerMessage(buttons);
    text.append(size - text.size(), ' ');
    return text;
}

}  // namespace

TEST(WebSocket, GameConnectingFirstGetsNeutralStateThenPresenceOff) {
    TestRelay relay;
    Client game = WebSocketClient::connect(relay.port, "/ws/game");
    ASSERT_TRUE(game);
    auto first = game->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, kNeutral);
    EXPECT_FALSE(first->binary);
    EXPECT_EQ(game->nextText(), kPresenceOff);
    EXPECT_TRUE(game->quietFor(150ms));
    EXPECT_EQ(relay.stats.games.load(), 1);
}

TEST(WebSocket, PresenceOnPrecedesTheFirstStateAndLaterGamesGetTheSnapshot) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    // Connected but silent: presence stays off and games hear nothing.
    EXPECT_TRUE(game->quietFor(150ms));

    ASSERT_TRUE(controller->send(controllerMessage(5, 0.5f)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(5, 0.5f));
    ASSERT_TRUE(controller->send(controllerMessage(6, -0.25f)));
    EXPECT_EQ(game->nextText(), gameState(6, -0.25f));
    EXPECT_TRUE(relay.stats.controllerActive.load());

    // A game joining now: current state, then presence on.
    Client late = connectGame(relay, gameState(6, -0.25f), kPresenceOn);
    EXPECT_TRUE(late->quietFor(100ms));
    // Controllers are sent nothing.
    EXPECT_TRUE(controller->quietFor(100ms));
}

TEST(WebSocket, SilentControllerTimesOutIntoNeutralThenPresenceOff) {
    TestRelay relay({}, /*runHubThread=*/true);
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    ASSERT_TRUE(controller->send(controllerMessage(9, 1.0f)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(9, 1.0f));
    const auto sent = std::chrono::steady_clock::now();

    EXPECT_EQ(game->nextText(3s), kNeutral);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 700ms);  // a timeout, not an instant reaction
    EXPECT_EQ(game->nextText(), kPresenceOff);
    EXPECT_FALSE(relay.stats.controllerActive.load());
    EXPECT_FALSE(controller->isClosed());
}

TEST(WebSocket, DriverClosingSendsNeutralThenPresenceOffAtOnce) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client first = connectController(relay);
    Client second = connectController(relay);
    ASSERT_TRUE(second->send(controllerMessage(3)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(3));

    ASSERT_TRUE(first->close());
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));
    EXPECT_TRUE(game->quietFor(100ms));  // not the driver: nothing changes

    ASSERT_TRUE(second->close());
    EXPECT_EQ(game->nextText(), kNeutral);
    EXPECT_EQ(game->nextText(), kPresenceOff);
    EXPECT_EQ(relay.stats.controllers.load(), 0);
}

TEST(WebSocket, MessageLimitIs512BytesOnBothRoutes) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);

    ASSERT_TRUE(controller->send(paddedMessage(1, 512)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(1));

    ASSERT_TRUE(controller->send(paddedMessage(2, 513)));
    EXPECT_EQ(controller->waitClosed(), 1009);
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
    // The oversized message never reached the hub; the close did.
    EXPECT_EQ(game->nextText(), kNeutral);
    EXPECT_EQ(game->nextText(), kPresenceOff);

    ASSERT_TRUE(game->send(std::string(512, 'x')));
    EXPECT_TRUE(game->quietFor(100ms));
    ASSERT_TRUE(game->send(std::string(513, 'x')));
    EXPECT_EQ(game->waitClosed(), 1009);
    EXPECT_TRUE(eventually([&] { return relay.stats.games.load() == 0; }));
}

TEST(WebSocket, BinaryControllerMessagesCountLikeText) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    ASSERT_TRUE(controller->send(controllerMessage(77, -1.0f), /*binary=*/true));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    auto state = game->next();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text, gameState(77, -1.0f));
    EXPECT_FALSE(state->binary);  // games always get text
    // Counted after the broadcast, which may reach the game first.
    EXPECT_TRUE(eventually([&] { return relay.stats.packets.load() == 1u; }));
}

TEST(WebSocket, FragmentedMessagesAreReassembledAndLimitedAsAWhole) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);

    const std::string text = controllerMessage(12, 0.75f);
    ASSERT_TRUE(controller->sendFragments({text.substr(0, 10), text.substr(10, 30), text.substr(40)}));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(12, 0.75f));

    const std::string exact = paddedMessage(13, 512);
    ASSERT_TRUE(controller->sendFragments({exact.substr(0, 200), exact.substr(200, 200), exact.substr(400)}, true));
    EXPECT_EQ(game->nextText(), gameState(13));

    // Three fragments of 200 bytes: each is small, the message is not.
    const std::string big = paddedMessage(14, 600);
    controller->sendFragments({big.substr(0, 200), big.substr(200, 200), big.substr(400)});
    EXPECT_EQ(controller->waitClosed(), 1009);
    EXPECT_EQ(game->nextText(), kNeutral);  // the controller left; 14 never arrived
}

TEST(WebSocket, MalformedControllerMessagesAreDroppedSilently) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    for (const char* bad : {"", "hello", "{}", R"({"type":"State","axes":[0,0,0,0,0,0,0,0],"buttons":0})",
                            R"({"type":"state","axes":[0,0,0,0,0,0,0],"buttons":0})"}) {
        ASSERT_TRUE(controller->send(bad));
    }
    EXPECT_TRUE(game->quietFor(150ms));
    EXPECT_FALSE(controller->isClosed());
    EXPECT_EQ(relay.stats.packets.load(), 0u);
    ASSERT_TRUE(controller->send(controllerMessage(1)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
}

TEST(WebSocket, WhatGamesSendIsIgnored) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client other = connectGame(relay);
    ASSERT_TRUE(game->send("hello"));
    ASSERT_TRUE(game->send(controllerMessage(8)));
    EXPECT_TRUE(game->quietFor(150ms));
    EXPECT_TRUE(other->quietFor(10ms));
    EXPECT_FALSE(game->isClosed());
    EXPECT_EQ(relay.stats.packets.load(), 0u);
    EXPECT_EQ(relay.stats.games.load(), 2);
}

TEST(WebSocket, PingsAreAnsweredOnBothRoutes) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    EXPECT_TRUE(game->ping("game-1"));
    EXPECT_TRUE(controller->ping("controller-1"));
    // Pings are control frames: nothing reaches the hub.
    EXPECT_TRUE(game->quietFor(50ms));
    EXPECT_EQ(relay.stats.packets.load(), 0u);
}

TEST(WebSocket, NoSubprotocolIsEverEchoed) {
    TestRelay relay;
    for (const char* path : {"/ws/controller", "/ws/game"}) {
        WebSocketClient::Options options;
        options.headers = {{"Sec-WebSocket-Protocol", "flyvane, chat"}};
        unsigned status = 0;
        Headers response;
        Client client = WebSocketClient::connect(relay.port, path, options, &status, &response);
        ASSERT_TRUE(client) << path;
        EXPECT_EQ(status, 101u);
        for (const auto& [name, value] : response) {
            EXPECT_NE(name, "sec-websocket-protocol") << path << ": " << value;
        }
    }
}

TEST(WebSocket, UpgradesOutsideTheTwoPathsAre404) {
    TestRelay relay;
    for (const char* path : {"/ws/other", "/ws/game/", "/ws/Game", "/", "/index.html", "/api/ping"}) {
        unsigned status = 0;
        EXPECT_FALSE(WebSocketClient::connect(relay.port, path, {}, &status)) << path;
        EXPECT_EQ(status, 404u) << path;
    }
    // The query string is not part of the path.
    EXPECT_TRUE(WebSocketClient::connect(relay.port, "/ws/game?name=x"));
}

TEST(WebSocket, ControllerRouteAcceptsOnlyThePagesOwnOrigin) {
    TestRelay relay;
    const std::string port = std::to_string(relay.port);
    const std::string otherPort = std::to_string(relay.port == 65535 ? 1 : relay.port + 1);
    struct Case {
        const char* path;
        Headers headers;
        bool accepted;
    };
    const Case cases[] = {
        {"/ws/controller", {}, true},  // native clients send no Origin
        {"/ws/controller", {{"Origin", "http://127.0.0.1:" + port}}, true},
        {"/ws/controller", {{"Origin", "http://127.0.0.1:" + otherPort}}, false},
        {"/ws/controller", {{"Origin", "http://localhost:" + port}}, false},
        {"/ws/controller", {{"Origin", "http://evil.example"}}, false},
        {"/ws/controller", {{"Origin", "null"}}, false},
        {"/ws/controller", {{"Origin", "http://LOCALHOST:" + port}, {"Host", "localhost:" + port}}, true},
        {"/ws/game", {{"Origin", "http://evil.example"}}, true},
        {"/ws/game", {{"Origin", "null"}}, true},
    };
    for (const Case& c : cases) {
        WebSocketClient::Options options;
        options.headers = c.headers;
        unsigned status = 0;
        Client client = WebSocketClient::connect(relay.port, c.path, options, &status);
        EXPECT_EQ(static_cast<bool>(client), c.accepted) << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second);
        EXPECT_EQ(status, c.accepted ? 101u : 403u);
    }
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
}

TEST(WebSocket, StoppingTheServerClosesEveryConnectionWith1000) {
    TestRelay relay;
    std::vector<Client> games;
    for (int i = 0; i < 3; ++i) {
        games.push_back(connectGame(relay));
    }
    Client c1 = connectController(relay);
    Client c2 = connectController(relay);
    ASSERT_TRUE(c1->send(controllerMessage(1)));
    for (auto& game : games) {
        EXPECT_EQ(game->nextText(), kPresenceOn);
        EXPECT_EQ(game->nextText(), gameState(1));
    }

    relay.service.stopServer();
    for (auto& game : games) {
        EXPECT_EQ(game->waitClosed(), 1000);
        EXPECT_FALSE(game->next(10ms));  // the close, not a presence notice
    }
    EXPECT_EQ(c1->waitClosed(), 1000);
    EXPECT_EQ(c2->waitClosed(), 1000);
    EXPECT_FALSE(relay.stats.running.load());
    EXPECT_EQ(relay.stats.port.load(), 0);
    EXPECT_EQ(relay.stats.games.load(), 0);
    EXPECT_EQ(relay.stats.controllers.load(), 0);
    EXPECT_FALSE(httpGet(relay.port, "/api/ping").ok);
}

TEST(WebSocket, StalledGameIsClosedAtTheQueueBoundWhileOthersKeepReceiving) {
    // Time enough for the stalled client to read its backlog up to the close
    // frame before the server would cut the connection, even on a slow run.
    rc::server::ServerLimits options;
    options.handshakeTimeout = 60s;
    // Filling the queue takes long under an emulator; the stalled game must
    // not reach the idle limit (it answers no ping) before the bound.
    options.webSocketIdleTimeout = 300s;
    TestRelay relay(options);
    WebSocketClient::Options stalledOptions;
    stalledOptions.readAutomatically = false;
    stalledOptions.receiveBufferBytes = 4096;
    Client stalled = WebSocketClient::connect(relay.port, "/ws/game", stalledOptions);
    ASSERT_TRUE(stalled);
    Client game = connectGame(relay);
    ASSERT_TRUE(eventually([&] { return relay.stats.games.load() == 2; }));
    Client controller = connectController(relay);

    // Far more than the bound plus what the kernels buffer on both sides,
    // paced so that the reading game never falls far behind itself.
    std::uint32_t sent = 0;
    while (relay.stats.games.load() == 2 && sent < 400000) {
        ASSERT_TRUE(controller->send(controllerMessage(++sent)));
        if (sent % 500 == 0) {
            // Its two greeting messages and the presence notice come first.
            ASSERT_TRUE(eventually([&] { return game->received() >= sent + 3; }));
        }
    }
    ASSERT_EQ(relay.stats.games.load(), 1) << "the stalled game was not dropped after " << sent << " messages";

    // Once it reads again, the stalled game finds the policy close after
    // what had been written before the bound was reached.
    stalled->startReading();
    EXPECT_EQ(stalled->waitClosed(60s), 1008);
    EXPECT_GT(stalled->received(), 2u);
    EXPECT_LT(stalled->received(), sent);

    // The reading game got every message, in order, and stays.
    EXPECT_EQ(game->nextText(), kPresenceOn);
    for (std::uint32_t i = 1; i <= sent; ++i) {
        auto text = game->nextText();
        ASSERT_EQ(text, gameState(i)) << "message " << i;
    }
    // Reading them all may outlast the presence timeout on a slow run, and
    // the all-zero frame does not start a drive: a state that differs does.
    ASSERT_TRUE(controller->send(controllerMessage(sent + 1)));
    EXPECT_EQ(game->nextText(), gameState(sent + 1));
    EXPECT_FALSE(game->isClosed());
}

TEST(WebSocket, TwoHundredGamesReceiveEveryMessageInOrder) {
    constexpr int kGames = 200;
    rc::server::ServerLimits limits;
    limits.maxConnectionsPerAddress = kGames + 10;  // all of them come from loopback
    TestRelay relay(limits);
    constexpr std::uint32_t kMessages = 50;
    std::vector<Client> games;
    for (int i = 0; i < kGames; ++i) {
        games.push_back(WebSocketClient::connect(relay.port, "/ws/game"));
        ASSERT_TRUE(games.back()) << "game " << i;
    }
    ASSERT_TRUE(eventually([&] { return relay.stats.games.load() == kGames; }));
    Client controller = connectController(relay);
    for (std::uint32_t i = 1; i <= kMessages; ++i) {
        ASSERT_TRUE(controller->send(controllerMessage(i, static_cast<float>(i) / 100.0f)));
    }
    for (int g = 0; g < kGames; ++g) {
        auto& game = games[static_cast<std::size_t>(g)];
        ASSERT_EQ(game->nextText(), kNeutral) << "game " << g;
        ASSERT_EQ(game->nextText(), kPresenceOff) << "game " << g;
        ASSERT_EQ(game->nextText(), kPresenceOn) << "game " << g;
        for (std::uint32_t i = 1; i <= kMessages; ++i) {
            ASSERT_EQ(game->nextText(), gameState(i, static_cast<float>(i) / 100.0f)) << "game " << g << " message " << i;
        }
    }
}

TEST(WebSocket, DeadPeersAreDroppedByKeepAlivePingsWhileQuietGamesStay) {
    rc::server::ServerLimits options;
    options.webSocketIdleTimeout = 600ms;
    TestRelay relay(options);

    // A live game that never sends still answers pings.
    Client live = connectGame(relay);
    WebSocketClient::Options deadOptions;
    deadOptions.readAutomatically = false;  // never answers a ping
    Client deadGame = WebSocketClient::connect(relay.port, "/ws/game", deadOptions);
    Client deadController = WebSocketClient::connect(relay.port, "/ws/controller", deadOptions);
    ASSERT_TRUE(deadGame && deadController);
    ASSERT_TRUE(eventually([&] { return relay.stats.games.load() == 2 && relay.stats.controllers.load() == 1; }));

    EXPECT_TRUE(eventually([&] { return relay.stats.games.load() == 1 && relay.stats.controllers.load() == 0; }, 3s));
    std::this_thread::sleep_for(1500ms);  // several idle periods
    EXPECT_EQ(relay.stats.games.load(), 1);
    EXPECT_FALSE(live->isClosed());
}

TEST(WebSocket, AControllerTheServerEndsLeavesTheHubAtOnce) {
    // The peer never reads, so it never answers the server's close; the
    // handshake limit is far beyond the wait below.
    struct Case {
        const char* what;
        std::string payload;
        bool binary;
    };
    const Case cases[] = {
        {"oversize", std::string(rc::server::kMaxMessageBytes + 1, ' '), false},
        {"invalid UTF-8", std::string("{\"type\":\"state\xff\"}"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rc::server::ServerLimits limits;
        limits.handshakeTimeout = 60s;
        TestRelay relay(limits);
        Client game = connectGame(relay);
        WebSocketClient::Options silent;
        silent.readAutomatically = false;
        auto controller = WebSocketClient::connect(relay.port, "/ws/controller", silent);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));
        ASSERT_TRUE(controller->send(controllerMessage(8, 0.25f)));
        EXPECT_EQ(game->nextText(), kPresenceOn);
        EXPECT_EQ(game->nextText(), gameState(8, 0.25f));

        ASSERT_TRUE(controller->send(c.payload, c.binary));
        EXPECT_EQ(game->nextText(10s), kNeutral);
        EXPECT_EQ(game->nextText(10s), kPresenceOff);
        EXPECT_EQ(relay.stats.controllers.load(), 0);
        EXPECT_FALSE(relay.stats.controllerActive.load());
    }
}

TEST(WebSocket, AFrameSentOnTheWorkerToAnIdleConnectionGoesOutBeforeTheWorkerMovesOn) {
    // The hub relays a controller's message inside the worker's read
    // handler. This route does the same, then holds the worker until the
    // frame has reached the game: a session that needed another turn of the
    // worker to write it would only write it once the wait gave up.
    rc::server::HttpServer server("127.0.0.1", 0);
    std::atomic<rc::server::Connection*> target{nullptr};
    std::atomic<WebSocketClient*> gameClient{nullptr};  // set before the sender connects
    std::atomic<int> arrivedInTheCall{-1};  // -1: not run yet
    rc::server::WebSocketRoute gameRoute;
    gameRoute.onOpen = [&](rc::server::Connection* c) { target = c; };
    gameRoute.onClose = [&](rc::server::Connection* c) { target.compare_exchange_strong(c, nullptr); };
    server.addWebSocketRoute("/ws/game", std::move(gameRoute));
    rc::server::WebSocketRoute senderRoute;
    senderRoute.onMessage = [&](rc::server::Connection*, std::string_view payload) {
        rc::server::Connection* to = target.load();
        WebSocketClient* game = gameClient.load();
        if (to == nullptr || game == nullptr) {
            return;
        }
        const std::size_t before = game->received();
        to->sendText(rc::server::SharedText(payload));
        arrivedInTheCall = eventually([&] { return game->received() > before; }, 10s) ? 1 : 0;
    };
    server.addWebSocketRoute("/ws/sender", std::move(senderRoute));
    server.setupRoutes();
    server.start();
    ASSERT_TRUE(server.isRunning());

    Client game = WebSocketClient::connect(server.boundPort(), "/ws/game");
    ASSERT_TRUE(game);
    ASSERT_TRUE(eventually([&] { return target.load() != nullptr; }));
    gameClient = game.get();
    Client sender = WebSocketClient::connect(server.boundPort(), "/ws/sender");
    ASSERT_TRUE(sender);
    for (const char* text : {"first", "second"}) {  // idle again after a write
        SCOPED_TRACE(text);
        arrivedInTheCall = -1;
        ASSERT_TRUE(sender->send(text));
        ASSERT_TRUE(eventually([&] { return arrivedInTheCall.load() != -1; }, 20s));
        EXPECT_EQ(arrivedInTheCall.load(), 1) << "the frame waited for the worker";
        EXPECT_EQ(game->nextText(), text);
    }
    server.stop();
}

TEST(WebSocket, AFrameInTheSamePacketAsTheUpgradeIsKept) {
    TestRelay relay;
    Client game = connectGame(relay);
    const std::string state = controllerMessage(5, -0.5f);
    // A masked text frame, as a client sends it.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_LT(state.size(), 126u);
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | state.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < state.size(); ++i) {
        frame.push_back(static_cast<char>(state[i] ^ mask[i % 4]));
    }
    const std::string upgrade =
        "GET /ws/controller HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port));
    net::write(socket, net::buffer(upgrade + frame));  // one write, one packet on loopback
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(5, -0.5f));
}

namespace {

// A game that speaks WebSocket byte by byte, to see exactly what the server
// puts on the wire: each frame whole and well formed, data in order, control
// frames only between frames, nothing after the close frame.
class RawGame {
public:
    struct Frame {
        unsigned opcode = 0;
        std::string payload;
    };

    explicit RawGame(std::uint16_t port, int receiveBufferBytes = 0) : socket(io) {
        socket.open(tcp::v4());
        if (receiveBufferBytes > 0) {
            socket.set_option(net::socket_base::receive_buffer_size(receiveBufferBytes));
        }
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        net::write(socket, net::buffer(std::string(
                               "GET /ws/game HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n")));
        std::size_t end = std::string::npos;
        while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                throw std::runtime_error("no upgrade response");
            }
        }
        upgraded = bytes.starts_with("HTTP/1.1 101");
        bytes.erase(0, end + 4);
    }

    bool upgraded = false;

    // The next frame; nothing at the end of the stream, after the timeout,
    // or (with a failure) when the frame breaks the rules for a server's.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 10s) {
        if (!have(2, timeout)) {
            return std::nullopt;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        Frame frame;
        frame.opcode = byte(0) & 0x0F;
        EXPECT_EQ(byte(0) & 0xF0, 0x80) << "not final, or reserved bits set";
        EXPECT_EQ(byte(1) & 0x80, 0) << "a server frame is never masked";
        std::size_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (!have(header, timeout)) {
                return std::nullopt;
            }
            length = 0;
            for (std::size_t i = 2; i < header; ++i) {
                length = (length << 8) | byte(i);
            }
        }
        if (!have(header + length, timeout)) {
            return std::nullopt;
        }
        frame.payload = bytes.substr(header, length);
        bytes.erase(0, header + length);
        return frame;
    }

    // A masked control frame, as a client sends it.
    void send(unsigned opcode, const std::string& payload) {
        const unsigned char mask[4] = {0x0F, 0x1E, 0x2D, 0x3C};
        std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
        }
        net::write(socket, net::buffer(frame));
    }

    // The client's half of the teardown.
    void close() {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    // True when the peer ends the stream within the time with nothing more.
    bool endsWithNothingMore(std::chrono::milliseconds timeout = 10s) {
        while (bytes.empty()) {
            if (!readMore(timeout)) {
                return ended;
            }
        }
        return false;
    }

private:
    bool have(std::size_t n, std::chrono::milliseconds timeout) {
        while (bytes.size() < n) {
            if (!readMore(timeout)) {
                return false;
            }
        }
        return true;
    }

    bool readMore(std::chrono::milliseconds timeout = 10s) {
        bool done = false;
        boost::system::error_code result;
        std::size_t n = 0;
        socket.async_read_some(net::buffer(chunk), [&](boost::system::error_code ec, std::size_t k) {
            done = true;
            result = ec;
            n = k;
        });
        io.restart();
        io.run_for(timeout);
        if (!done) {
            socket.cancel();
            io.restart();
            io.run();
            return false;
        }
        ended = result == net::error::eof || result == net::error::connection_reset;
        bytes.append(chunk, n);
        return !result;
    }

    net::io_context io;
    tcp::socket socket;
    std::string bytes;
    char chunk[65536];
    bool ended = false;
};

constexpr unsigned kText = 0x1;
constexpr unsigned kClose = 0x8;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;

std::uint16_t closeCode(const RawGame::Frame& frame) {
    return frame.payload.size() < 2 ? 0
                                    : static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[0]) << 8) |
                                                                 static_cast<unsigned char>(frame.payload[1]));
}

}  // namespace

TEST(WebSocket, ControlFramesGoBetweenWholeDataFramesBothWays) {
    // Beast pings a game that has sent nothing for half of this; the
    // server's pings and its pongs to the game's pings then interleave with
    // the frames written under Beast. A game that answers a ping later than
    // the other half is cut, so the half is ample for a reader held up on a
    // busy machine (at 50 ms, four runs side by side under ASan were cut).
    rc::server::ServerLimits limits;
    limits.webSocketIdleTimeout = 1s;
    TestRelay relay(limits);
    RawGame game(relay.port);
    ASSERT_TRUE(game.upgraded);
    ASSERT_TRUE(eventually([&] { return relay.stats.games.load() == 1; }));
    Client controller = connectController(relay);

    constexpr std::uint32_t kMessages = 3000;
    // Paced over at least three halves of the idle period, the first half
    // of the messages over more than one; no timing is checked.
    std::thread sender([&] {
        for (std::uint32_t i = 1; i <= kMessages; ++i) {
            controller->send(controllerMessage(i));
            if (i % 10 == 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
    });

    const std::vector<std::string> greeting = {kNeutral, kPresenceOff, kPresenceOn};
    std::size_t data = 0;
    int serverPings = 0;
    int pingsSent = 0;
    int pongs = 0;
    while (data < greeting.size() + kMessages) {
        auto frame = game.next();
        if (!frame) {
            ADD_FAILURE() << "the stream ended after " << data << " messages";
            break;
        }
        if (frame->opcode == kText) {
            const std::string expected =
                data < greeting.size() ? greeting[data] : gameState(static_cast<std::uint32_t>(data - greeting.size() + 1));
            ASSERT_EQ(frame->payload, expected) << "message " << data;
            ++data;
            // In the second half the game pings too: the server's pongs join in.
            if (data > kMessages / 2 && data % 40 == 0) {
                game.send(kPing, "p" + std::to_string(pingsSent++));
            }
        } else if (frame->opcode == kPing) {
            ++serverPings;
            game.send(kPong, frame->payload);
        } else if (frame->opcode == kPong) {
            EXPECT_EQ(frame->payload, "p" + std::to_string(pongs));
            ++pongs;
        } else {
            ADD_FAILURE() << "opcode " << frame->opcode << " after " << data << " messages";
            break;
        }
    }
    sender.join();
    // The last pongs may still be on their way.
    while (pongs < pingsSent) {
        auto frame = game.next();
        ASSERT_TRUE(frame);
        if (frame->opcode == kPong) {
            EXPECT_EQ(frame->payload, "p" + std::to_string(pongs));
            ++pongs;
        } else if (frame->opcode == kPing) {
            game.send(kPong, frame->payload);
        } else {
            ASSERT_EQ(frame->opcode, kPing) << "only control frames were left";
        }
    }
    EXPECT_GT(serverPings, 0);
    EXPECT_GT(pingsSent, 0);
    EXPECT_EQ(relay.stats.games.load(), 1);
}

TEST(WebSocket, AClosingConnectionSendsItsQueuedFramesThenTheCloseFrameLast) {
    struct Case {
        const char* what;
        bool stopServer;  // else: the queue bound
        std::uint16_t code;
    };
    const Case cases[] = {{"server stop", true, 1000}, {"queue bound", false, 1008}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rc::server::ServerLimits limits;
        limits.handshakeTimeout = 60s;       // the game reads its backlog first
        limits.webSocketIdleTimeout = 300s;  // it answers no ping while stalled
        limits.stopGrace = 60s;
        TestRelay relay(limits);
        // A small receive buffer: the server's queue holds most of the backlog.
        RawGame game(relay.port, 4096);
        ASSERT_TRUE(game.upgraded);
        ASSERT_TRUE(eventually([&] { return relay.stats.games.load() == 1; }));
        Client controller = connectController(relay);

        std::uint32_t sent = 0;
        if (c.stopServer) {
            for (; sent < 3000; ++sent) {
                ASSERT_TRUE(controller->send(controllerMessage(sent + 1)));
            }
            ASSERT_TRUE(eventually([&] { return relay.stats.packets.load() == sent; }));
        } else {
            while (relay.stats.games.load() == 1 && sent < 400000) {
                ASSERT_TRUE(controller->send(controllerMessage(++sent)));
            }
            ASSERT_EQ(relay.stats.games.load(), 0) << "not dropped after " << sent << " messages";
        }
        std::future<void> stop;
        if (c.stopServer) {
            stop = std::async(std::launch::async, [&] { relay.service.stopServer(); });
        }

        const std::vector<std::string> greeting = {kNeutral, kPresenceOff, kPresenceOn};
        std::size_t data = 0;
        std::optional<RawGame::Frame> frame;
        while ((frame = game.next(30s)) && frame->opcode == kText) {
            const std::string expected =
                data < greeting.size() ? greeting[data] : gameState(static_cast<std::uint32_t>(data - greeting.size() + 1));
            ASSERT_EQ(frame->payload, expected) << "message " << data;
            ++data;
        }
        ASSERT_TRUE(frame) << "no close frame after " << data << " messages";
        EXPECT_EQ(frame->opcode, kClose);
        EXPECT_EQ(closeCode(*frame), c.code);
        EXPECT_GT(data, greeting.size());
        EXPECT_LE(data, greeting.size() + sent);
        game.send(kClose, frame->payload.substr(0, 2));
        EXPECT_TRUE(game.endsWithNothingMore(30s));
        game.close();
        if (stop.valid()) {
            stop.get();
        }
    }
}

// The page numbers its states: a stale run on the controller's socket (what
// a stall leaves behind when the channel already carried those states) is
// dropped, newer ones flow on, and games get each state once, in order.
TEST(WebSocket, AStaleBurstOfNumberedStatesNeverReachesGames) {
    TestRelay relay;
    Client game = connectGame(relay);
    Client controller = connectController(relay);
    const auto numbered = [](std::uint32_t seq) {
        rc::server::ControlState state;
        state.axes[0] = static_cast<float>(seq) / 100.0f;
        state.axes[1] = 1.0f;
        return state;
    };
    for (std::uint32_t seq = 1; seq <= 20; ++seq) {
        ASSERT_TRUE(controller->send(rc::server::encodeState(numbered(seq), seq)));
    }
    EXPECT_EQ(game->nextText(), kPresenceOn);
    for (std::uint32_t seq = 1; seq <= 20; ++seq) {
        EXPECT_EQ(game->nextText(), rc::server::encodeState(numbered(seq))) << seq;
    }
    // The burst: older states and copies, then one newer.
    for (std::uint32_t seq = 5; seq <= 20; ++seq) {
        ASSERT_TRUE(controller->send(rc::server::encodeState(numbered(seq), seq)));
    }
    ASSERT_TRUE(controller->send(rc::server::encodeState(numbered(21), 21)));
    EXPECT_EQ(game->nextText(), rc::server::encodeState(numbered(21)));
    EXPECT_TRUE(game->quietFor(150ms));
    EXPECT_EQ(relay.stats.packets.load(), 21u);
    EXPECT_EQ(relay.stats.stateCopy(), numbered(21));
    EXPECT_EQ(relay.stats.link().lostShare, 0.0f);
    EXPECT_EQ(relay.stats.link().path, rc::server::LinkPath::webSocket);
}
