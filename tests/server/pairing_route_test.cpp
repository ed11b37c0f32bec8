// Pairing at the controller's upgrade, over real sockets against an
// in-process relay: the upgrade completes and a refused controller is closed
// with an application close code; games and /api/ping never need a code.

#include "tests/support/eventually.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace rc::test;
using rc::server::kCloseCodeRefused;
using rc::server::kCloseCodeWait;
using Client = std::unique_ptr<WebSocketClient>;

namespace {

std::string controllerPath(const std::optional<std::string>& code) {
    return code ? "/ws/controller?code=" + *code : "/ws/controller";
}

// A game with the two messages every new game gets taken.
Client connectGame(TestRelay& relay) {
    Client game = WebSocketClient::connect(relay.port, "/ws/game");
    EXPECT_TRUE(game);
    if (game) {
        EXPECT_EQ(game->nextText(), kNeutral);
        EXPECT_EQ(game->nextText(), kPresenceOff);
    }
    return game;
}

}  // namespace

TEST(PairingRoute, TableOfCodes) {
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::optional<std::uint16_t> closed;  // nothing: it drives
    };
    const Case cases[] = {
        {"missing", std::nullopt, kCloseCodeRefused},
        {"empty", std::string(), kCloseCodeRefused},
        {"wrong", std::string("K7M2QQ"), kCloseCodeRefused},
        {"percent-encoded wrong", std::string("K7M2Q%51"), kCloseCodeRefused},
        {"wrong case is folded", std::string("k7m2qp"), std::nullopt},
        {"percent-encoded right", std::string("K7M2Q%50"), std::nullopt},
        {"right", std::string("K7M2QP"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        relay.service.pairing().set("K7M2QP");
        Client game = connectGame(relay);  // a game brings no code
        ASSERT_TRUE(game);
        unsigned status = 0;
        Client controller = WebSocketClient::connect(relay.port, controllerPath(c.code), {}, &status);
        // The handshake completes either way: a refusal is not a network failure.
        ASSERT_TRUE(controller) << status;
        if (c.closed) {
            EXPECT_EQ(controller->waitClosed(), c.closed);
            EXPECT_EQ(relay.stats.controllers.load(), 0);
            EXPECT_TRUE(game->quietFor(100ms));
        } else {
            ASSERT_TRUE(controller->send(controllerMessage(7)));
            EXPECT_EQ(game->nextText(), kPresenceOn);
            EXPECT_EQ(game->nextText(), gameState(7));
        }
        EXPECT_EQ(httpGet(relay.port, "/api/ping").status, 200u);
    }
}

TEST(PairingRoute, ANewCodeDropsTheControllersOfTheOldOneAndRefusesTheOldCode) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP");
    Client game = connectGame(relay);
    Client controller = WebSocketClient::connect(relay.port, controllerPath("K7M2QP"));
    ASSERT_TRUE(controller);
    ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));

    relay.service.pairing().set("ABCDEF");
    EXPECT_EQ(controller->waitClosed(), kCloseCodeRefused);
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
    EXPECT_FALSE(game->isClosed());  // games stay

    Client old = WebSocketClient::connect(relay.port, controllerPath("K7M2QP"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->waitClosed(), kCloseCodeRefused);
    Client fresh = WebSocketClient::connect(relay.port, controllerPath("ABCDEF"));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));
    EXPECT_TRUE(fresh->quietFor(200ms));
}

TEST(PairingRoute, FiveWrongCodesMakeTheAddressWait) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP");
    for (unsigned i = 1; i <= rc::server::kPairingTries; ++i) {
        Client guess = WebSocketClient::connect(relay.port, controllerPath("AAAAAA"));
        ASSERT_TRUE(guess);
        EXPECT_EQ(guess->waitClosed(), i < rc::server::kPairingTries ? kCloseCodeRefused : kCloseCodeWait) << i;
    }
    // The right code waits too; the wait's end is timed in the core tests.
    Client right = WebSocketClient::connect(relay.port, controllerPath("K7M2QP"));
    ASSERT_TRUE(right);
    EXPECT_EQ(right->waitClosed(), kCloseCodeWait);
    // A missing code is no guess, but waits like the rest.
    Client none = WebSocketClient::connect(relay.port, controllerPath(std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->waitClosed(), kCloseCodeWait);
    // Games are not held up.
    EXPECT_TRUE(connectGame(relay));
}

TEST(PairingRoute, OffAgainAnyoneDrives) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP");
    relay.service.pairing().set(std::nullopt);
    Client controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));
}
