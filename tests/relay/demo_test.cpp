// The demo controller: its figures as a function of time, and the driver's
// hand-over to real controllers, on explicit times against a real hub.

#include "app/relay/demo.hpp"
#include "tests/support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;
using rc::app::demoState;
using rc::server::ControlState;
using Seconds = std::chrono::duration<double>;

namespace {

// Sampling at 120 steps a second means that only a state lasting less than about 8.3 ms can fall
// between two samples.
constexpr double kTick = 1.0 / 120.0;
// Seconds as a double, so the loops and the t + kCycle sums below work on plain numbers.
const double kCycle = Seconds(rc::app::kDemoCycle).count();

// Both ends are included: countBits(s, 5, 8) looks at four bits.
int countBits(const ControlState& s, std::size_t first, std::size_t last) {
    int n = 0;
    for (std::size_t i = first; i <= last; ++i) {
        n += s.buttons[i] ? 1 : 0;
    }
    return n;
}

// Distance of a stick from its centre, worked out in double: (0.6, 0.8) gives 1.
double norm(float x, float y) { return std::hypot(static_cast<double>(x), static_cast<double>(y)); }

}  // namespace

TEST(DemoState, StaysWithinWhatThePageCanSendOverAWholeCycle) {
    // The end is left out because the state at kCycle is the state at 0 again, which has already
    // been looked at.
    for (double t = 0; t < kCycle; t += kTick) {
        const ControlState s = demoState(Seconds(t));
        for (float a : s.axes) {
            ASSERT_GE(a, -1.0f) << t;
            ASSERT_LE(a, 1.0f) << t;
        }
        // The demo uses only the first four axes; the others must be exactly zero, not merely
        // small.
        for (std::size_t i = 4; i < 8; ++i) {
            ASSERT_EQ(s.axes[i], 0.0f) << "axis " << i << " at " << t;
        }
        // The range check on single axes is not enough: (1, 1) passes it but lies 1.414 from the
        // centre. The 1e-6 leaves room for float rounding on the rim.
        ASSERT_LE(norm(s.axes[0], s.axes[1]), 1.0 + 1e-6) << "left stick outside its gate at " << t;
        ASSERT_LE(norm(s.axes[2], s.axes[3]), 1.0 + 1e-6) << "right stick outside its gate at " << t;
        // Comparing with 1 catches both no mode and two modes at once. The momentary buttons
        // further down may all be up, hence "at most".
        ASSERT_EQ(countBits(s, 5, 8), 1) << "one flight mode at " << t;
        ASSERT_EQ(countBits(s, 9, 11), 1) << "one HUD at " << t;
        ASSERT_LE(countBits(s, 0, 4), 1) << "one momentary button at a time at " << t;
        // Bit 12 is in none of these ranges, since it may be on or off alongside the others.
        ASSERT_EQ(countBits(s, 13, 31), 0) << t;
    }
}

TEST(DemoState, MovesSmoothlyAndTheThrottleRampsFromIdleToFull) {
    // The extremes start at the opposite ends of the range, so real samples replace them.
    double lowest = 1;
    double highest = -1;
    ControlState previous = demoState(Seconds(0));
    // Starts one step in, because previous already holds the state at 0.
    for (double t = kTick; t < kCycle; t += kTick) {
        const ControlState s = demoState(Seconds(t));
        for (std::size_t i = 0; i < 4; ++i) {
            // 0.03 in 1/120 s is 3.6 units a second, so a full sweep from -1 to 1 has to take more
            // than half a second.
            ASSERT_LT(std::abs(s.axes[i] - previous.axes[i]), 0.03f) << "axis " << i << " jumps at " << t;
        }
        lowest = std::min(lowest, static_cast<double>(s.axes[1]));
        highest = std::max(highest, static_cast<double>(s.axes[1]));
        previous = s;
    }
    EXPECT_EQ(demoState(Seconds(0)).axes[1], 1.0f) << "starts at idle, like the page";
    // The throttle axis is inverted: 1 is idle and -1 is full. The limit is 0.999 because the
    // samples may miss the exact peak.
    EXPECT_LE(lowest, -0.999);
    EXPECT_GE(highest, 0.999);
}

TEST(DemoState, ButtonsAndSelectorsStepInAReadableOrder) {
    // The first time each bit is seen set, in 1/120 s steps over a cycle.
    std::vector<double> firstSet(32, -1);
    bool gpsCleared = false;
    for (double t = 0; t < kCycle; t += kTick) {
        const ControlState s = demoState(Seconds(t));
        for (std::size_t i = 0; i < 32; ++i) {
            if (s.buttons[i] && firstSet[i] < 0) {
                firstSet[i] = t;
            }
        }
        // Latches once bit 12 is clear after having been set; the clear bit at the start of the
        // cycle does not count.
        gpsCleared = gpsCleared || (firstSet[12] >= 0 && !s.buttons[12]);
    }
    // L1, R1, A, B, REINICIAR, then the flight modes, each after the one before.
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_GT(firstSet[i], firstSet[i - 1]) << "button " << i;
    }
    // Starts at 6 because bit 5 is set from time 0, which has its own check below.
    for (std::size_t i = 6; i <= 8; ++i) {
        EXPECT_GT(firstSet[i], firstSet[i - 1]) << "mode bit " << i;
    }
    EXPECT_EQ(firstSet[5], 0.0) << "ACRO at start, like the page";
    EXPECT_EQ(firstSet[10], 0.0) << "NORMAL at start, like the page";
    EXPECT_GT(firstSet[11], 0.0);
    // The HUD bits do not step in numerical order: 10 at the start, then 11, then 9.
    EXPECT_GT(firstSet[9], firstSet[11]);
    EXPECT_GT(firstSet[12], 0.0);
    EXPECT_TRUE(gpsCleared) << "GPS toggles back off";
}

TEST(DemoState, RepeatsEveryCycle) {
    for (double t : {0.0, 0.4, 3.7, 59.99, 77.5}) {
        // Compares the encoded text, whose four decimals absorb the tiny rounding error of adding
        // kCycle to t.
        EXPECT_EQ(rc::server::encodeState(demoState(Seconds(t))),
                  rc::server::encodeState(demoState(Seconds(t + kCycle))))
            << t;
    }
}

// One real hub with one game attached and a demo driver that is moved only by step calls. Times
// are offsets from t0, so two seconds of waiting cost no real time. Members are built in order:
// the hub needs stats, and the driver needs both.
class DemoDriverTest : public ::testing::Test {
protected:
    DemoDriverTest() { hub.onGameOpen(&game); }

    // The texts that arrived after a mark taken with game.count(). The mark must not exceed the
    // number received, or the iterator range is invalid.
    std::vector<std::string> since(std::size_t mark) {
        auto all = game.received();
        return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
    }

    rc::server::HubStats stats;
    rc::server::ControlHub hub{stats};
    rc::test::FakeGame game;
    rc::app::DemoDriver demo{hub, stats};
    const rc::server::Clock::time_point t0 = rc::server::Clock::now();
    const std::string on = rc::server::encodePresence(true);
    const std::string off = rc::server::encodePresence(false);
};

TEST_F(DemoDriverTest, DrivesThroughTheHubWithPresenceOn) {
    // Taken after the game has joined, so the texts it got on joining stay out of the comparison.
    const std::size_t mark = game.count();
    demo.step(t0);
    demo.step(t0 + 8ms);
    // The demo's own clock starts at its first step: t0 plays demoState(0s). The presence notice
    // has to come before the first state.
    EXPECT_EQ(since(mark), (std::vector<std::string>{on, rc::server::encodeState(demoState(0s)),
                                                      rc::server::encodeState(demoState(8ms))}));
    EXPECT_TRUE(demo.driving());
    EXPECT_TRUE(stats.controllerActive.load());
    // Two states were sent; the presence notice is not counted as a packet.
    EXPECT_EQ(stats.packets.load(), 2u);
}

TEST_F(DemoDriverTest, HandsOverToARealControllerLikeADriverAndResumesTwoSecondsAfterTheLastLeft) {
    rc::test::FakeGame phone;  // a controller connection; the hub never writes to it
    demo.step(t0);
    const std::string lastDemo = rc::server::encodeState(demoState(0s));
    hub.onControllerOpen(&phone);
    std::size_t mark = game.count();
    // This step finds another controller connected and gives way, although the phone has sent
    // nothing yet.
    demo.step(t0 + 8ms);
    EXPECT_FALSE(demo.driving());
    EXPECT_EQ(since(mark), std::vector<std::string>{}) << "no neutral state, no presence off";
    EXPECT_TRUE(stats.controllerActive.load());

    // The phone's first message is the page's unchanged greeting, not input:
    // it still takes over, as from a driver that left.
    const std::string phoneState = R"({"type":"state","axes":[0.5000,1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":1056})";
    // The buttons value 1056 is 1024 + 32, bits 10 and 5, the two that the demo also has set at
    // its start.
    hub.onControllerMessageAt(&phone, phoneState, t0 + 9ms);
    // The phone stays connected but sends nothing more; the demo must not take its silence as a
    // reason to return.
    for (auto t = 17ms; t < 1s; t += 8ms) {
        demo.step(t0 + t);
    }
    // The mark was taken after the phone opened, so this also shows that opening a controller
    // sends nothing to games.
    EXPECT_EQ(game.received()[mark - 1], lastDemo);
    EXPECT_EQ(since(mark), std::vector<std::string>{phoneState}) << "the demo's last state, then the phone's";
    EXPECT_EQ(stats.controllers.load(), 1) << "the demo let go of its place once the phone drove";
    EXPECT_TRUE(stats.controllerActive.load());

    // The phone leaves: games hear it at once, and the demo comes back later.
    hub.onControllerClose(&phone);  // at about t0 + 1 s
    // The mark is still the old one, so the phone's own state leads the list, followed by the
    // neutral state and the presence notice.
    EXPECT_EQ(since(mark), (std::vector<std::string>{phoneState, rc::server::encodeState({}), off}));
    const auto left = t0 + 1s;
    // The first step after the phone has gone, from which the quiet time is measured here.
    demo.step(left);
    mark = game.count();
    for (auto t = 8ms; t < 2s; t += 8ms) {
        demo.step(left + t);
    }
    EXPECT_EQ(since(mark), std::vector<std::string>{}) << "quiet for 2 s after the last phone left";
    demo.step(left + 2s + 8ms);
    const auto resumed = since(mark);
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(resumed[0], on);
    // Only checked to be a valid state: which point of its cycle the demo resumes from is left
    // open.
    EXPECT_TRUE(rc::server::parseControllerMessage(resumed[1]));
    EXPECT_TRUE(demo.driving());
}

TEST_F(DemoDriverTest, APhoneThatLeavesBeforeSendingLeavesTheDemoInCharge) {
    rc::test::FakeGame phone;
    demo.step(t0);
    hub.onControllerOpen(&phone);
    demo.step(t0 + 8ms);  // gives way
    hub.onControllerClose(&phone);
    std::size_t mark = game.count();
    // The last of these steps is at 1992 ms, still short of the delay.
    for (auto t = 16ms; t < 2s; t += 8ms) {
        demo.step(t0 + t);
    }
    // Silent for the resume delay: the hub's timeout (its thread, not run
    // here) would turn presence off meanwhile, as for any silent driver.
    EXPECT_EQ(since(mark), std::vector<std::string>{});
    // Unlike after a real takeover, the demo kept its place in the hub, because the phone never
    // drove.
    EXPECT_EQ(stats.controllers.load(), 1);
    // Exactly 2 s after the step at 16 ms, the first one that could see the phone gone.
    demo.step(t0 + 2s + 16ms);
    const auto resumed = since(mark);
    ASSERT_EQ(resumed.size(), 1u) << "the demo was the driver all along: no second presence notice";
    EXPECT_TRUE(rc::server::parseControllerMessage(resumed[0]));
    EXPECT_TRUE(demo.driving());
}

TEST_F(DemoDriverTest, StopLetsGoOfTheHubAtOnce) {
    demo.step(t0);
    const std::size_t mark = game.count();
    demo.stop();
    // Stopping looks to games like any driver leaving: a neutral state, then presence off.
    EXPECT_EQ(since(mark), (std::vector<std::string>{rc::server::encodeState(ControlState{}), off}));
    EXPECT_EQ(stats.controllers.load(), 0);
    demo.stop();  // again: nothing more
    EXPECT_EQ(game.count(), mark + 2);
}
