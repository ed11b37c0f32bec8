// Port selection, restart and the server's own lifecycle, on loopback.

#include "server/net/http_server.hpp"
#include "server/net/hub_routes.hpp"
#include "server/net/relay_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <new>
#include <set>

using namespace rc::test;
using namespace std::chrono_literals;
using rc::server::ControlHub;
using rc::server::HttpServer;
using rc::server::HubStats;
using rc::server::RelayService;

namespace {

struct Host : ::testing::Test {
    // Every candidate the start tries; the real trial bind unless a test
    // answers for it.
    std::vector<std::uint16_t> probed;
    std::function<bool(std::uint16_t)> probeAnswer;
    RelayService host{RelayService::Options{{}, false, [this](const std::string& address, std::uint16_t p) {
        probed.push_back(p);
        return probeAnswer ? probeAnswer(p) : rc::server::probePort(address, p);
    }, {}}};
    const HubStats& stats = host.stats();
};

}  // namespace

TEST(ProbePort, TellsFreeFromTakenAndRejectsNonAddresses) {
    // Free on every interface: a port free on loopback alone may be held
    // on another address (a busy machine's outgoing connections).
    const std::uint16_t port = freePortRange(1, "0.0.0.0");
    ASSERT_NE(port, 0);
    EXPECT_TRUE(rc::server::probePort("127.0.0.1", port));
    EXPECT_TRUE(rc::server::probePort("", port));  // empty means every interface
    PortHolder holder;
    ASSERT_TRUE(holder.hold(port));
    EXPECT_FALSE(rc::server::probePort("127.0.0.1", port));
    for (const char* address : {"localhost", "not an address", "127.0.0.1:80", "999.1.1.1"}) {
        EXPECT_FALSE(rc::server::probePort(address, port)) << address;
    }
    // Parses, but belongs to no interface here.
    EXPECT_FALSE(rc::server::probePort("203.0.113.1", port));
}

TEST_F(Host, RunsOnTheFreePreferredPort) {
    const std::uint16_t port = freePortRange(1);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(host.start("127.0.0.1", port));
    EXPECT_TRUE(stats.running.load());
    EXPECT_EQ(stats.port.load(), port);
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200u);
}

TEST_F(Host, FallsBackToTheNextPortWhenThePreferredIsHeld) {
    // Two neighbouring ports: the first gets held, the second is where the start has to land.
    const std::uint16_t port = freePortRange(2);
    ASSERT_NE(port, 0);
    PortHolder holder;
    ASSERT_TRUE(holder.hold(port));
    EXPECT_TRUE(host.start("127.0.0.1", port));
    EXPECT_EQ(stats.port.load(), port + 1);
    EXPECT_EQ(httpGet(static_cast<std::uint16_t>(port + 1), "/api/ping").status, 200u);
}

TEST_F(Host, CandidateTakenBetweenProbeAndStartIsSkipped) {
    const std::uint16_t port = freePortRange(3);
    ASSERT_NE(port, 0);
    PortHolder holder;
    ASSERT_TRUE(holder.hold(port));
    ASSERT_TRUE(holder.hold(static_cast<std::uint16_t>(port + 1)));
    probeAnswer = [](std::uint16_t) { return true; };  // the probe saw them free; the start finds them taken
    EXPECT_TRUE(host.start("127.0.0.1", port));
    EXPECT_EQ(stats.port.load(), port + 2);
    // The first two candidates pass the probe and fail to start, so the service goes on to the
    // next. Candidates are probed one at a time, and nothing after the port that worked is tried.
    EXPECT_EQ(probed, (std::vector<std::uint16_t>{port, static_cast<std::uint16_t>(port + 1),
                                                  static_cast<std::uint16_t>(port + 2)}));
}

TEST_F(Host, PreferredPort65530ProbesSixCandidates) {
    probeAnswer = [](std::uint16_t) { return false; };  // all taken
    EXPECT_FALSE(host.start("127.0.0.1", 65530));
    // A full run is 20 candidates, but 65530 + 19 = 65549 is no port, so the run is cut at 65535
    // and six are left.
    EXPECT_EQ(probed, (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
    EXPECT_FALSE(stats.running.load());
    // A failed start publishes port 0, not the last candidate tried.
    EXPECT_EQ(stats.port.load(), 0);
}

TEST_F(Host, AllTwentyTakenLeavesTheServerDown) {
    probeAnswer = [](std::uint16_t) { return false; };
    EXPECT_FALSE(host.start("127.0.0.1", 8765));
    ASSERT_EQ(probed.size(), 20u);
    EXPECT_EQ(probed.front(), 8765);
    // The preferred port counts as the first of the 20: 8765 + 19 = 8784.
    EXPECT_EQ(probed.back(), 8784);
    EXPECT_FALSE(stats.running.load());
    EXPECT_EQ(stats.port.load(), 0);
}

TEST_F(Host, UnusableBindAddressFailsAtOnce) {
    // The first two are no literal addresses, and localhost is not looked up. The third parses,
    // but a bind to it fails.
    for (const char* address : {"not-an-ip", "localhost", "203.0.113.1"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(host.start(address, 8765)) << address;
        // No start attempt waits for anything: far below one 3-second wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << address;
        EXPECT_FALSE(stats.running.load());
        EXPECT_EQ(stats.port.load(), 0);
    }
}

// The failure names its cause, and a later good start clears it.
TEST_F(Host, StartFailureTellsTakenPortsFromAnUnusableAddress) {
    struct Case {
        const char* address;
        bool portsFree;
        rc::server::StartFailure expected;
    };
    using rc::server::StartFailure;
    // The middle rows have free ports and an unusable address, so the address gets the blame. The
    // good row comes last on the same service, where the failure of the row before is still
    // recorded.
    for (const Case& c : {Case{"127.0.0.1", false, StartFailure::ports},
                          Case{"203.0.113.1", true, StartFailure::bindAddress},
                          Case{"not-an-ip", true, StartFailure::bindAddress},
                          Case{"127.0.0.1", true, StartFailure::none}}) {
        probeAnswer = [&c](std::uint16_t) { return c.portsFree; };
        // The last row has to bind for real and needs a free port. The others fail whatever the
        // state of 8765.
        const std::uint16_t port = c.expected == StartFailure::none ? freePortRange(1) : 8765;
        EXPECT_EQ(host.start(c.address, port), c.expected == StartFailure::none) << c.address;
        EXPECT_EQ(host.startFailure(), c.expected) << c.address << " " << c.portsFree;
    }
}

TEST_F(Host, RestartOnAnotherPortDropsEveryConnection) {
    const std::uint16_t first = freePortRange(1);
    ASSERT_TRUE(host.start("127.0.0.1", first));
    auto game = WebSocketClient::connect(first, "/ws/game");
    auto controller = WebSocketClient::connect(first, "/ws/controller");
    ASSERT_TRUE(game && controller);
    // A client's handshake can finish before the hub has counted the connection, so the counters
    // are polled.
    ASSERT_TRUE(eventually([&] { return stats.games.load() == 1 && stats.controllers.load() == 1; }));
    ASSERT_TRUE(controller->send(controllerMessage(4)));
    // Makes sure the controller's message has reached the hub before the restart; the last state
    // checked at the end depends on it.
    ASSERT_TRUE(eventually([&] { return stats.controllerActive.load(); }));

    std::uint16_t second = freePortRange(1);
    // With equal ports, the check below that the first one no longer answers could not hold.
    while (second == first) {
        second = freePortRange(1);
    }
    // A start on a running service replaces its server; no stopServer call is needed first.
    EXPECT_TRUE(host.start("127.0.0.1", second));
    EXPECT_EQ(stats.port.load(), second);
    // 1000 is the WebSocket code for a normal closure: the clients see an orderly end, not a
    // broken connection.
    EXPECT_EQ(game->waitClosed(), 1000);
    EXPECT_EQ(controller->waitClosed(), 1000);
    EXPECT_EQ(stats.games.load(), 0);
    EXPECT_EQ(stats.controllers.load(), 0);
    EXPECT_FALSE(stats.controllerActive.load());
    EXPECT_FALSE(httpGet(first, "/api/ping").ok);

    // The new server keeps the last state, with presence off.
    auto again = WebSocketClient::connect(second, "/ws/game");
    ASSERT_TRUE(again);
    // A joining game gets the state first and the presence second. State 4 came from a controller
    // that is gone, so it outlived the server it arrived on.
    EXPECT_EQ(again->nextText(), gameState(4));
    EXPECT_EQ(again->nextText(), kPresenceOff);
}

TEST_F(Host, StopServerIsIdempotent) {
    host.stopServer();
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE(host.start("127.0.0.1", 0));
    host.stopServer();
    host.stopServer();
    EXPECT_FALSE(stats.running.load());
    EXPECT_EQ(stats.port.load(), 0);
}

TEST(HttpServerLifecycle, StartAndStopAreIdempotentAndTheDestructorStops) {
    // The hub and its counters stand outside the inner scope because destroying the server closes
    // its connections, and those closes still call into the hub.
    HubStats stats;
    ControlHub hub(stats);
    std::unique_ptr<WebSocketClient> game;
    {
        HttpServer server("127.0.0.1", 0);
        rc::server::addHubRoutes(server, hub);
        server.setupRoutes();
        EXPECT_FALSE(server.isRunning());
        server.stop();  // not running: nothing happens
        server.start();
        ASSERT_TRUE(server.isRunning());
        const std::uint16_t port = server.boundPort();
        // With port 0 a second bind could land on another number, so an unchanged port shows that
        // nothing was bound again.
        server.start();  // already running
        EXPECT_EQ(server.boundPort(), port);
        game = WebSocketClient::connect(port, "/ws/game");
        ASSERT_TRUE(game);
        EXPECT_EQ(game->nextText(), kNeutral);
        EXPECT_EQ(stats.games.load(), 1);
        // Leaving the scope destroys the running server.
    }
    EXPECT_EQ(game->waitClosed(), 1000);
    EXPECT_EQ(stats.games.load(), 0);  // its close reached the hub
}

TEST(HttpServerLifecycle, AStoppedServerStartsAgain) {
    HttpServer server("127.0.0.1", 0);
    server.setupRoutes();
    // The routes are set up once and must still answer after a stop. The port is asked for in each
    // round, as port 0 may give a different one.
    for (int round = 0; round < 2; ++round) {
        server.start();
        ASSERT_TRUE(server.isRunning());
        EXPECT_EQ(httpGet(server.boundPort(), "/api/ping").status, 200u) << round;
        server.stop();
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(server.boundPort(), 0);
    }
}

TEST(HttpServerLifecycle, FailedBindIsAFailedStart) {
    const std::uint16_t port = freePortRange(1);
    PortHolder holder;
    ASSERT_TRUE(holder.hold(port));
    HttpServer taken("127.0.0.1", port);
    taken.start();
    // A failed bind throws nothing out of start; isRunning is where it shows.
    EXPECT_FALSE(taken.isRunning());
    EXPECT_EQ(taken.boundPort(), 0);

    HttpServer nonsense("no such address", 0);
    nonsense.start();
    EXPECT_FALSE(nonsense.isRunning());
    nonsense.stop();
}

TEST(HttpServerLifecycle, RoutesBeforeSetupAnswer404) {
    HttpServer server("127.0.0.1", 0);
    // Without setupRoutes the server accepts connections and speaks HTTP, but knows no path, not
    // even the ping.
    server.start();
    ASSERT_TRUE(server.isRunning());
    HttpResult res = httpGet(server.boundPort(), "/api/ping");
    // ok means that an answer came at all, which a 404 is.
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status, 404u);
}

TEST(HttpServerLifecycle, AnOpenHandlerThatThrowsStillGetsTheClose) {
    // The hub stores the handle in its open handler; if that handler throws
    // (out of memory) after storing it, the close handler must still run, or
    // the hub keeps the address of a freed connection. The worker survives.
    std::mutex mutex;
    // Plays the hub's part: handles go in on open and out on close. The mutex is needed because
    // the handlers run on the server's threads while the test polls.
    std::set<rc::server::Connection*> known;
    int opens = 0;
    int closes = 0;
    rc::server::WebSocketRoute route;
    route.onOpen = [&](rc::server::Connection* c) {
        std::lock_guard guard(mutex);
        known.insert(c);
        if (++opens == 1) {
            throw std::bad_alloc();
        }
    };
    route.onClose = [&](rc::server::Connection* c) {
        std::lock_guard guard(mutex);
        known.erase(c);
        ++closes;
    };
    HttpServer server("127.0.0.1", 0);
    server.addWebSocketRoute("/ws/game", route);
    server.start();
    ASSERT_TRUE(server.isRunning());

    auto first = WebSocketClient::connect(server.boundPort(), "/ws/game");
    ASSERT_TRUE(first);
    // The code itself is left open; what counts is that the client is closed with one and does not
    // hang.
    EXPECT_TRUE(first->waitClosed().has_value());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return closes == 1 && known.empty();
    }));

    auto second = WebSocketClient::connect(server.boundPort(), "/ws/game");
    ASSERT_TRUE(second);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return opens == 2 && known.size() == 1;
    }));
    EXPECT_TRUE(second->quietFor(50ms));
    server.stop();
    EXPECT_EQ(second->waitClosed(), 1000);
    std::lock_guard guard(mutex);
    // Read after the stop without polling: the close handler of the second connection must have
    // run by then.
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(known.empty());
}

namespace {

// Stands in for the virtual joystick: its device refuses every state after
// the first, and it says so to the hub from inside the hub's call, as the
// mirror does.
struct RefusingJoystick final : rc::server::StateSink {
    ControlHub& hub;
    int states = 0;
    explicit RefusingJoystick(ControlHub& h) : hub(h) {}
    void onControllerState(const rc::server::ControlState&, bool) override {
        hub.setJoystickState(++states > 1 ? "lost" : "on");
    }
};

// `joystick` and `joystickState` as a client on the socket reads them.
std::pair<bool, std::string> joystickOf(std::uint16_t port) {
    const HttpResult res = httpGet(port, "/api/status");
    if (res.status != 200) {
        return {false, "status " + std::to_string(res.status)};
    }
    const boost::json::object o = boost::json::parse(res.body).as_object();
    return {o.at("joystick").as_bool(), std::string(o.at("joystickState").as_string())};
}

}  // namespace

// A lost device keeps the switch on ("joystick" stays true); its state beside
// it tells a working joystick from a lost one.
TEST(Status, SaysTheJoystickStateBesideTheSwitch) {
    TestRelay relay;
    EXPECT_EQ(joystickOf(relay.port), (std::pair<bool, std::string>{false, "off"}));

    RefusingJoystick joystick(relay.hub);
    relay.hub.setStateSink(&joystick);  // its first state: "on"
    EXPECT_EQ(joystickOf(relay.port), (std::pair<bool, std::string>{true, "on"}));

    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(controllerMessage(1, 0.5f)));
    std::pair<bool, std::string> seen;
    EXPECT_TRUE(eventually([&] { return (seen = joystickOf(relay.port)).second == "lost"; }, 5s, 20ms))
        << seen.second;
    EXPECT_TRUE(seen.first);
    controller->close();

    relay.hub.setStateSink(nullptr);
    relay.hub.setJoystickState("notInstalled");  // a front end whose device never came
    EXPECT_EQ(joystickOf(relay.port), (std::pair<bool, std::string>{false, "notInstalled"}));
}
