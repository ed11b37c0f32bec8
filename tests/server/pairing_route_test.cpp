// Pairing at the controller's upgrade, over real sockets against an
// in-process relay: the upgrade completes and a refused controller is closed
// with an application close code; games and /api/ping never need a code.

#include "server/net/http_server.hpp"
#include "server/net/hub_routes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connection.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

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

// A controller from the loopback address `from`, with an extra header.
Client connectFrom(TestRelay& relay, const std::string& from, const std::optional<std::string>& code,
                   const Headers& headers = {}) {
    WebSocketClient::Options options;
    options.localAddress = from;
    options.headers = headers;
    return WebSocketClient::connect(relay.port, controllerPath(code), options);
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

// Guesses are counted per peer address, whatever the request names as its
// Host: another name for the same server gives no fresh count, and a
// guesser naming the Host a phone uses locks no phone out.
TEST(PairingRoute, GuessesAreCountedByThePeersAddressNotItsHost) {
    {
        TestRelay relay;
        relay.service.pairing().set("K7M2QP");
        const std::string port = std::to_string(relay.port);
        const std::string hosts[] = {"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port,
                                     "127.0.0.2:" + port, "localhost"};
        static_assert(std::size(hosts) == rc::server::kPairingTries);
        for (std::size_t i = 0; i < std::size(hosts); ++i) {
            Client guess = connectFrom(relay, "127.0.0.2", std::string("AAAAAA"), {{"Host", hosts[i]}});
            ASSERT_TRUE(guess) << hosts[i];
            EXPECT_EQ(guess->waitClosed(), i + 1 < std::size(hosts) ? kCloseCodeRefused : kCloseCodeWait) << hosts[i];
        }
    }
    {
        TestRelay relay;
        relay.service.pairing().set("K7M2QP");
        // The guesser sends the Host header every phone's page sends.
        for (unsigned i = 1; i <= rc::server::kPairingTries; ++i) {
            Client guess = connectFrom(relay, "127.0.0.2", std::string("AAAAAA"));
            ASSERT_TRUE(guess);
            EXPECT_EQ(guess->waitClosed(), i < rc::server::kPairingTries ? kCloseCodeRefused : kCloseCodeWait) << i;
        }
        Client phone = connectFrom(relay, "127.0.0.3", std::string("K7M2QP"));
        ASSERT_TRUE(phone);
        EXPECT_TRUE(eventually([&] { return relay.stats.controllers.load() == 1; }));
        EXPECT_TRUE(phone->quietFor(200ms));
    }
}

// A code replaced after the upgrade's check and before the open: the
// controller is refused as replaced, the page then asks for the new code
// instead of telling the user to wait. Through the route's own steps, the
// change put between them.
TEST(PairingRoute, ACodeReplacedBetweenTheCheckAndTheOpenIsRefusedAsReplaced) {
    rc::server::HubStats stats;
    rc::server::ControlHub hub(stats);
    rc::server::Pairing pairing;
    const rc::server::WebSocketRoute route = rc::server::controllerRoute(hub, &pairing);
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the code at the check
        std::optional<std::string> after;   // at the open
        std::uint16_t refused;
        std::string reason;
    };
    const Case cases[] = {
        {"same code", "K7M2QP", "K7M2QP", 0, ""},
        {"replaced", "K7M2QP", "ABCDEF", kCloseCodeRefused, std::string(rc::server::kPairingReplacedReason)},
        {"turned off", "K7M2QP", std::nullopt, 0, ""},
        {"turned on", std::nullopt, "ABCDEF", kCloseCodeRefused, std::string(rc::server::kPairingReplacedReason)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pairing.set(c.before);
        rc::server::UpgradeRequest request;
        request.path = "/ws/controller";
        request.host = "127.0.0.1:8765";
        request.query = "code=K7M2QP";
        request.remoteAddress = "127.0.0.2";
        const rc::server::Admission checked = route.admit(request);
        ASSERT_EQ(checked.refuseCode, 0);
        pairing.set(c.after);
        FakeConnection controller;
        const rc::server::Admission opened = route.onAdmitted(&controller, checked.note);
        EXPECT_EQ(opened.refuseCode, c.refused);
        EXPECT_EQ(opened.reason, c.reason);
        if (opened.refuseCode == 0) {  // as the session goes on with one that opened
            route.onOpen(&controller);
            route.onClose(&controller);
        }
    }
}

// Past the whole server's budget of wrong codes, an address that never
// guessed waits as well, with the same close code, the right code
// included. Two addresses spend the budget; a third is refused at once.
TEST(PairingRoute, PastTheServersBudgetEveryAddressWaits) {
    using rc::server::kPairingServerTries;
    using rc::server::kPairingTries;
    static_assert(kPairingServerTries == 2 * kPairingTries, "two guessers spend the budget");
    // The budget refills one code per second: a try whose guesses were not
    // all made within that second says nothing, and is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TestRelay relay;
        relay.service.pairing().set("K7M2QP");
        const auto start = std::chrono::steady_clock::now();
        std::vector<Client> guesses;
        for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
            for (unsigned i = 0; i < kPairingTries; ++i) {
                guesses.push_back(connectFrom(relay, from, std::string("AAAAAA")));
                ASSERT_TRUE(guesses.back());
            }
        }
        Client phone = connectFrom(relay, "127.0.0.3", std::string("K7M2QP"));
        ASSERT_TRUE(phone);
        if (std::chrono::steady_clock::now() - start >= rc::server::GuessBudget::kRefill) {
            continue;
        }
        for (std::size_t i = 0; i < guesses.size(); ++i) {
            EXPECT_EQ(guesses[i]->waitClosed(), (i + 1) % kPairingTries == 0 ? kCloseCodeWait : kCloseCodeRefused);
        }
        EXPECT_EQ(phone->waitClosed(), kCloseCodeWait);
        EXPECT_EQ(relay.service.pairing().guessing().bursts, 1u);
        EXPECT_EQ(relay.stats.controllers.load(), 0);
        return;
    }
    FAIL() << "eleven upgrades never fitted in a second";
}

// ---- the secret the QR code carries ------------------------------------------

namespace {

const std::string kSecret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
const std::string kOtherSecret = "ZYXWVUTSRQPNMKJHGFEDCBA987";

Client withSecret(TestRelay& relay, const std::string& from, const std::string& secret) {
    WebSocketClient::Options options;
    options.localAddress = from;
    return WebSocketClient::connect(relay.port, "/ws/controller?secret=" + secret, options);
}

// Let in: it stays open and the hub counts it.
bool admitted(TestRelay& relay, Client& controller) {
    return controller && eventually([&] { return relay.stats.controllers.load() == 1; }) &&
           controller->quietFor(100ms);
}

}  // namespace

// Wrong codes from eight addresses, far faster than the server's budget
// refills, for seconds: a phone with the QR code's secret is let in at once
// each time it comes, while a typed code waits and is told it waits 1 s
// (the budget's next room, which the flood takes).
TEST(PairingRoute, UnderAFloodOfWrongCodesTheSecretIsLetInAtOnceEveryTime) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP", kSecret);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            Client guess = connectFrom(relay, "127.0.0.1" + std::to_string(10 + i % 8), std::string("AAAAAA"));
            std::this_thread::sleep_for(5ms);
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, flood};
    ASSERT_TRUE(eventually([&] { return relay.service.pairing().guessing().refused > 20; }, 10s));

    constexpr int kTries = 12;
    int typedWaits = 0;
    for (int i = 0; i < kTries; ++i) {
        Client phone = withSecret(relay, "127.0.0.2", kSecret);
        ASSERT_TRUE(admitted(relay, phone)) << "try " << i;
        phone.reset();
        ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));

        Client typed = connectFrom(relay, "127.0.0.3", std::string("K7M2QP"));
        ASSERT_TRUE(typed);
        const std::optional<std::uint16_t> closed = typed->waitClosed(1s);
        if (closed == kCloseCodeWait) {
            ++typedWaits;
            EXPECT_EQ(typed->closeReason(), "too many wrong codes: wait 1 s");
        }
        typed.reset();
        ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
    }
    // A typed code slips in only when it comes in the instant between a
    // refill and the flood's next guess.
    EXPECT_GE(typedWaits, kTries - 2);
    const rc::server::GuessingFigures figures = relay.service.pairing().guessing();
    EXPECT_EQ(figures.bursts, 1u);  // one unbroken flood
}

// A wrong secret is refused like a wrong code and counted for its address:
// the fifth makes it wait, typed codes included, with the wait in the
// reason; the right secret is let in all the same.
TEST(PairingRoute, AWrongSecretIsRefusedAndCountedForItsAddress) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP", kSecret);
    for (unsigned i = 1; i <= rc::server::kPairingTries; ++i) {
        Client guess = withSecret(relay, "127.0.0.2", kOtherSecret);
        ASSERT_TRUE(guess);
        const bool waits = i == rc::server::kPairingTries;
        EXPECT_EQ(guess->waitClosed(), waits ? kCloseCodeWait : kCloseCodeRefused) << i;
        EXPECT_EQ(guess->closeReason(), waits ? "too many wrong codes: wait 10 s" : "wrong pairing code") << i;
    }
    Client typed = connectFrom(relay, "127.0.0.2", std::string("K7M2QP"));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->waitClosed(), kCloseCodeWait);
    const std::optional<unsigned> left = rc::server::pairingWaitSeconds(typed->closeReason());
    ASSERT_TRUE(left) << typed->closeReason();
    EXPECT_GE(*left, 1u);
    EXPECT_LE(*left, 10u);
    // Another address is not held up, and the budget is untouched.
    Client other = connectFrom(relay, "127.0.0.3", std::string("K7M2QP"));
    ASSERT_TRUE(admitted(relay, other));
    other.reset();
    ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
    EXPECT_EQ(relay.service.pairing().guessing().wrong, 0u);
    Client phone = withSecret(relay, "127.0.0.2", kSecret);
    EXPECT_TRUE(admitted(relay, phone));
    // The status a game or a tool reads says nothing of it.
    const auto status = httpGet(relay.port, "/api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body.find(kSecret), std::string::npos) << status.body;
}

// "Novo código": a phone let in with the old secret is dropped as replaced,
// and the old secret opens nothing any more.
TEST(PairingRoute, ASecretFromBeforeANewCodeIsRefused) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP", kSecret);
    Client phone = withSecret(relay, "127.0.0.2", kSecret);
    ASSERT_TRUE(admitted(relay, phone));
    relay.service.pairing().set("ABCDEF", kOtherSecret);
    EXPECT_EQ(phone->waitClosed(), kCloseCodeRefused);
    EXPECT_EQ(phone->closeReason(), rc::server::kPairingReplacedReason);
    Client old = withSecret(relay, "127.0.0.2", kSecret);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->waitClosed(), kCloseCodeRefused);
    EXPECT_EQ(old->closeReason(), "wrong pairing code");
    ASSERT_TRUE(eventually([&] { return relay.stats.controllers.load() == 0; }));
    Client fresh = withSecret(relay, "127.0.0.2", kOtherSecret);
    EXPECT_TRUE(admitted(relay, fresh));
}
