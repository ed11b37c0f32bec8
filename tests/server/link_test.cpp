// The link figures end to end: real sockets, the server's own pings, and a
// proxy that delays every byte to stand in for a slow network.

#include "tests/support/delay_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <cmath>
#include <vector>

using namespace std::chrono_literals;
using rc::test::controllerMessage;
using rc::test::DelayProxy;
using rc::test::eventually;
using rc::test::TestRelay;
using rc::test::WebSocketClient;

namespace {

using Clock = std::chrono::steady_clock;

boost::json::object status(std::uint16_t port) {
    const rc::test::HttpResult res = rc::test::httpGet(port, "/api/status");
    if (res.status != 200) {
        return {};
    }
    return boost::json::parse(res.body).as_object();
}

// The figure in ms, or a negative number while it is null or absent.
double figure(const boost::json::object& o, const char* name) {
    const boost::json::value* v = o.if_contains(name);
    return v && v->is_number() ? v->to_number<double>() : -1.0;
}

// Polls /api/status until `name` is measured; its value, or -1.
double measured(std::uint16_t port, const char* name, std::chrono::milliseconds timeout = 15s) {
    double value = -1.0;
    eventually([&] { return (value = figure(status(port), name)) >= 0.0; }, timeout, 50ms);
    return value;
}

}  // namespace

TEST(Link, StatusAnswersWithEveryFieldAndNullsUntilMeasured) {
    TestRelay relay;
    const rc::test::HttpResult res = rc::test::httpGet(relay.port, "/api/status");
    ASSERT_EQ(res.status, 200u);
    ASSERT_TRUE(res.header("content-type"));
    EXPECT_EQ(*res.header("content-type"), "application/json");
    ASSERT_TRUE(res.header("cache-control"));
    EXPECT_EQ(*res.header("cache-control"), "no-store");
    const boost::json::object o = boost::json::parse(res.body).as_object();
    EXPECT_EQ(o.at("controllers").to_number<int>(), 0);
    EXPECT_EQ(o.at("games").to_number<int>(), 0);
    EXPECT_EQ(o.at("active").as_bool(), false);
    for (const char* name : {"rttMs", "rttMaxMs", "maxGapMs"}) {
        EXPECT_TRUE(o.at(name).is_null()) << name;
    }
    EXPECT_EQ(o.at("stalls").to_number<int>(), 0);

    // A controller and a game: counts, presence and packets follow at once.
    auto game = WebSocketClient::connect(relay.port, "/ws/game");
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(game && controller);
    ASSERT_TRUE(controller->send(controllerMessage(1)));
    ASSERT_TRUE(controller->send(controllerMessage(2)));
    boost::json::object now;
    ASSERT_TRUE(eventually([&] { now = status(relay.port); return figure(now, "packets") == 2.0; }, 10s, 20ms));
    EXPECT_EQ(now.at("controllers").to_number<int>(), 1);
    EXPECT_EQ(now.at("games").to_number<int>(), 1);
    EXPECT_EQ(now.at("active").as_bool(), true);
    EXPECT_GE(figure(now, "maxGapMs"), 0.0);
}

// The first round trip shows a second after a phone connects, and the
// maximum is taken over ten samples. A ping timer never fires early, so the
// third ping cannot come before 3 s; late, on a busy machine, it may come,
// but not anywhere near the 15 s of a five-second cadence.
TEST(Link, AControllerIsPingedEverySecond) {
    TestRelay relay;
    const auto connecting = Clock::now();
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    auto game = WebSocketClient::connect(relay.port, "/ws/game");
    ASSERT_TRUE(controller && game);
    const auto roundTripPings = [](const WebSocketClient& client) {
        std::vector<rc::test::PingFrame> pings = client.pingsReceived();
        std::erase_if(pings, [](const rc::test::PingFrame& p) { return !p.payload.starts_with("flyvane-rtt-"); });
        return pings;
    };
    std::vector<rc::test::PingFrame> pings;
    const bool three = eventually([&] { return (pings = roundTripPings(*controller)).size() >= 3; }, 9s, 20ms);
    ASSERT_TRUE(three) << pings.size() << " round-trip pings in 9 s";
    const double thirdAfter = std::chrono::duration<double>(pings[2].at - connecting).count();
    EXPECT_GE(thirdAfter, 2.9) << "pinged more often than once a second";
    EXPECT_NE(pings[0].payload, pings[1].payload);  // each its own, so pongs match the right one
    EXPECT_TRUE(roundTripPings(*game).empty()) << "games are not timed";
}

TEST(Link, RoundTripOnLoopbackIsUnderFiveMs) {
    TestRelay relay;
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(controllerMessage(1)));  // now it is the one that sent last
    const double rtt = measured(relay.port, "rttMs");
    ASSERT_GE(rtt, 0.0) << "no round trip within 15 s: the server does not ping, or pongs are not matched";
    // Every ping is timed; a busy machine only adds to some of them.
    double best = rtt;
    eventually([&] {
        const double value = figure(status(relay.port), "rttMs");
        if (value >= 0.0 && value < best) {
            best = value;
        }
        return best < 5.0;
    }, 20s, 50ms);
    EXPECT_LT(best, 5.0);
    EXPECT_GE(figure(status(relay.port), "rttMaxMs"), best);
}

TEST(Link, FortyMsEachWayReadsAsAnEightyMsRoundTrip) {
    TestRelay relay;
    DelayProxy proxy(relay.port, 40ms);
    auto controller = WebSocketClient::connect(proxy.port(), "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(controllerMessage(1)));
    const double rtt = measured(relay.port, "rttMs");
    ASSERT_GE(rtt, 0.0) << "no round trip measured";
    // A busy machine only adds to a round trip, never takes from it: no
    // reading may beat the proxy, and two different readings (every ping is
    // timed, not one) must come within the tolerance.
    std::vector<double> readings{rtt};
    std::vector<double> near;
    const auto take = [&](double value) {
        EXPECT_GE(value, 65.0) << "faster than the proxy allows";
        if (std::abs(value - 80.0) <= 15.0 && (near.empty() || near.back() != value)) {
            near.push_back(value);
        }
    };
    take(rtt);
    EXPECT_TRUE(eventually(
        [&] {
            // A status request that failed on a busy machine is no reading.
            const double value = figure(status(relay.port), "rttMs");
            if (value >= 0.0 && value != readings.back()) {
                readings.push_back(value);
                take(value);
            }
            return near.size() >= 2;
        },
        30s, 50ms));
    std::cout << "rttMs through 40 ms each way:";
    for (double value : readings) {
        std::cout << ' ' << value;
    }
    std::cout << '\n';
}

namespace {

struct PauseRun {
    double longest = 0;      // the sender's longest interval, ms
    int senderStalls = 0;    // its intervals over 250 ms
    boost::json::object status;
};

// 60 states at 120 Hz, a 400 ms pause, 60 more, through 40 ms each way.
PauseRun streamWithAPause() {
    PauseRun run;
    TestRelay relay;
    DelayProxy proxy(relay.port, 40ms);
    auto controller = WebSocketClient::connect(proxy.port(), "/ws/controller");
    EXPECT_TRUE(controller);
    if (!controller) {
        return run;
    }
    std::vector<Clock::time_point> sent;
    const auto stream = [&](int count) {
        auto next = Clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(next);
            EXPECT_TRUE(controller->send(controllerMessage(static_cast<std::uint32_t>(sent.size() % 2 + 1))));
            sent.push_back(Clock::now());
            next += std::chrono::microseconds(8333);
        }
    };
    stream(60);
    std::this_thread::sleep_for(400ms);
    stream(60);

    // What the sender really did on this machine.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(sent[i] - sent[i - 1]).count();
        run.longest = std::max(run.longest, ms);
        run.senderStalls += ms > 250.0 ? 1 : 0;
    }
    EXPECT_TRUE(eventually([&] { run.status = status(relay.port); return figure(run.status, "packets") == 120.0; },
                           10s, 20ms))
        << "packets " << figure(run.status, "packets");
    return run;
}

}  // namespace

TEST(Link, A400MsPauseInA120HzStreamIsTheLongestGapAndOneStall) {
    // The server sees the pause through the proxy and its own scheduling; on a
    // busy machine either may add tens of ms to one gap, so a run that strayed
    // is tried again (a wrong figure strays every time).
    PauseRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = streamWithAPause();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        std::cout << "maxGapMs " << figure(run.status, "maxGapMs") << " for a sender's longest interval of "
                  << run.longest << '\n';
        if (run.senderStalls == 1 && std::abs(figure(run.status, "maxGapMs") - run.longest) <= 15.0) {
            break;
        }
    }
    ASSERT_EQ(run.senderStalls, 1) << "the sender itself stalled; longest " << run.longest;
    EXPECT_NEAR(figure(run.status, "maxGapMs"), run.longest, 15.0);
    EXPECT_GE(figure(run.status, "maxGapMs"), 385.0);
    EXPECT_EQ(figure(run.status, "stalls"), 1.0);
}
