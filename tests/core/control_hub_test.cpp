#include "server/control_hub.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using rc::server::Clock;
using rc::server::ControlHub;
using rc::server::ControlState;
using rc::server::encodePresence;
using rc::server::encodeState;
using rc::server::HubStats;

namespace {

using rc::test::FakeConnection;

// The axes must be spelled as encodeState() writes them, with four decimals, because tests compare
// its output for the stored state with these very strings.
std::string stateMessage(const std::string& axes, std::uint32_t buttons) {
    return R"({"type":"state","axes":[)" + axes + R"(],"buttons":)" + std::to_string(buttons) + "}";
}

const std::string kNeutral = encodeState(ControlState{});
const std::string kOn = encodePresence(true);
const std::string kOff = encodePresence(false);
const std::string kMsgA = stateMessage("0.5000,1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", 1056);
const std::string kMsgB = stateMessage("-0.2500,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,1.0000", 3);

using Messages = std::vector<std::string>;

// The stats come before the hub, which writes to them, so they are built first and destroyed last.
// The hub's thread is not started here: unless a test calls start(), time passes only through the
// calls it makes.
struct HubFixture : ::testing::Test {
    HubStats stats;
    ControlHub hub{stats};
    FakeConnection controller, controller2, game, game2;
    Clock::time_point t0 = Clock::now();

    // The controller count covers open connections, driving or not, so one controller with
    // presence off is a valid combination.
    void expectInvariants(int controllers, int games, bool active) {
        EXPECT_EQ(stats.controllers.load(), controllers);
        EXPECT_EQ(stats.games.load(), games);
        EXPECT_EQ(stats.controllerActive.load(), active);
    }
};

}  // namespace

TEST_F(HubFixture, GameBeforeAnyControllerGetsNeutralStateThenPresenceOff) {
    hub.onGameOpen(&game);
    // A joining game hears the state first and presence second. When a controller takes over the
    // order is reversed, kOn and then its state.
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
    expectInvariants(0, 1, false);
}

TEST_F(HubFixture, SilentControllerIsCountedButChangesNothingForGames) {
    hub.onGameOpen(&game);
    game.take();
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller);  // the same handle is counted once
    // The caller owns the rate window and tick() updates it in place, so one test must pass the
    // same object to its successive ticks.
    auto window = hub.beginRateWindow(t0);
    hub.tick(t0 + 100ms, window);
    EXPECT_TRUE(game.take().empty());
    expectInvariants(1, 1, false);
}

TEST_F(HubFixture, FirstMessageAnnouncesPresenceBeforeTheState) {
    hub.onGameOpen(&game);
    hub.onGameOpen(&game2);
    game.take();
    game2.take();
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    hub.onControllerMessageAt(&controller, kMsgB, t0 + 10ms);
    for (FakeConnection* g : {&game, &game2}) {
        // Only the message that starts presence is preceded by kOn; the second one goes out alone.
        EXPECT_EQ(g->take(), (Messages{kOn, kMsgA, kMsgB}));
    }
    expectInvariants(1, 2, true);
    EXPECT_EQ(stats.packets.load(), 2u);
    EXPECT_EQ(encodeState(stats.stateCopy()), kMsgB);
    EXPECT_GT(stats.lastPacketMs.load(), 0);
}

TEST_F(HubFixture, NewGameGetsCurrentStateThenPresence) {
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    hub.onGameOpen(&game);
    EXPECT_EQ(game.take(), (Messages{kMsgA, kOn}));
}

TEST_F(HubFixture, SilenceTurnsPresenceOffAfter800Milliseconds) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    auto window = hub.beginRateWindow(t0);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    game.take();

    hub.tick(t0 + 800ms, window);  // exactly 800 ms is still fresh
    EXPECT_TRUE(game.take().empty());
    EXPECT_TRUE(stats.controllerActive.load());

    // The neutral state goes out ahead of the notice, so a game is not left holding the last axes
    // and buttons once the controller is gone.
    hub.tick(t0 + 801ms, window);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
    expectInvariants(1, 1, false);
    EXPECT_EQ(stats.stateCopy(), ControlState{});

    hub.tick(t0 + 900ms, window);  // no repeat
    EXPECT_TRUE(game.take().empty());

    // The controller never closed, so its next message is enough to bring presence back, without
    // another open.
    hub.onControllerMessageAt(&controller, kMsgB, t0 + 2s);
    EXPECT_EQ(game.take(), (Messages{kOn, kMsgB}));
}

TEST_F(HubFixture, DriverClosingTurnsPresenceOffAtOnce) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller2);
    hub.onControllerMessageAt(&controller2, kMsgA, t0);
    game.take();

    hub.onControllerClose(&controller);  // not the driver: nothing changes
    EXPECT_TRUE(game.take().empty());
    expectInvariants(1, 1, true);
    // No tick is involved: the close itself must send the pair, without waiting for the 800 ms
    // timeout.
    hub.onControllerClose(&controller2);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
    expectInvariants(0, 1, false);
}

TEST_F(HubFixture, AfterTheDriverLeavesTheNextControllerTakesOverWithItsFirstMessage) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller2);
    auto window = hub.beginRateWindow(t0);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    hub.onControllerClose(&controller);
    game.take();

    // Another controller is connected but has not sent: no driver, no presence.
    hub.tick(t0 + 300ms, window);
    EXPECT_TRUE(game.take().empty());
    expectInvariants(1, 1, false);
    hub.onGameOpen(&game2);
    EXPECT_EQ(game2.take(), (Messages{kNeutral, kOff}));

    hub.onControllerMessageAt(&controller2, kMsgB, t0 + 350ms);
    for (FakeConnection* g : {&game, &game2}) {
        EXPECT_EQ(g->take(), (Messages{kOn, kMsgB}));
    }
    hub.tick(t0 + 400ms, window);
    EXPECT_TRUE(game.take().empty());
    expectInvariants(1, 2, true);
}

namespace {

// kIdle is not neutral: axis 1 is at full and buttons are set, like a control left in place, so
// "idle" means unchanged. kRelease is all zeros. kRoll and kClimb each differ from kIdle in one
// axis, which is enough to count as input.
const std::string kIdle = stateMessage("0.0000,1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", 1056);
const std::string kRelease = stateMessage("0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", 0);
const std::string kRoll = stateMessage("0.0000,1.0000,0.5000,0.0000,0.0000,0.0000,0.0000,0.0000", 1056);
const std::string kClimb = stateMessage("0.0000,-0.2000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", 1056);

enum class Act { Open, Close, Send, Tick };

// One row of the driver table: at `ms` after the start, controller `who`
// acts (or the hub ticks), and games receive exactly `games`.
struct DriverStep {
    int ms;
    Act act;
    char who;
    std::string message;
    Messages games;
    const char* why;
};

}  // namespace

// The takeover rules as one timeline. With no driver, or a silent one, any state but a release
// takes over. Against a live driver a controller must send a state that is not a release and
// differs from its own last one that was not a release; its very first message has nothing to
// differ from and is dropped.
TEST_F(HubFixture, OneDriverAtATime) {
    FakeConnection a, b, c;
    auto conn = [&](char who) -> FakeConnection* { return who == 'a' ? &a : who == 'b' ? &b : &c; };
    // The rows depend on each other, so their order and times matter. For example, b takes over at
    // 220 because kClimb differs from the kIdle it sent at 210. After its release at 250 the same
    // kClimb at 260 is dropped, since the release is skipped in the comparison. The driver's last
    // message is at 300, hence silence of exactly 800 ms at 1100 and of 801 ms at 1101.
    const std::vector<DriverStep> steps = {
        {0, Act::Open, 'a', "", {}, "a phone connects"},
        {0, Act::Open, 'b', "", {}, "an idle tab connects"},
        {5, Act::Send, 'a', kIdle, {kOn, kIdle}, "with no driver the first message takes over"},
        {10, Act::Send, 'b', kIdle, {}, "a newcomer's first message never takes over from a live driver"},
        {60, Act::Send, 'a', kRoll, {kRoll}, "the driver flies"},
        {110, Act::Send, 'b', kIdle, {}, "keep-alives of the idle tab are dropped"},
        {160, Act::Send, 'a', kRoll, {kRoll}, "the driver's keep-alive goes through"},
        {210, Act::Send, 'b', kIdle, {}, "still unchanged: dropped"},
        {220, Act::Send, 'b', kClimb, {kClimb}, "real input hands over within one message"},
        {230, Act::Send, 'a', kRoll, {}, "the old driver's unchanged keep-alive is dropped"},
        {240, Act::Send, 'a', kIdle, {kIdle}, "the old driver moves and takes back over"},
        {250, Act::Send, 'b', kRelease, {}, "a hidden non-driver's release is not input"},
        {260, Act::Send, 'b', kClimb, {}, "back from hiding with its old state: not input either"},
        {300, Act::Send, 'a', kRelease, {kRelease}, "the driver's release goes out"},
        {1100, Act::Tick, 'a', "", {}, "800 ms of silence: the driver is still live"},
        {1101, Act::Tick, 'a', "", {kNeutral, kOff}, "801 ms of silence: presence off"},
        {1150, Act::Send, 'b', kRelease, {}, "a release never makes a driver"},
        {1160, Act::Send, 'b', kClimb, {kOn, kClimb}, "with the driver silent, any state takes over"},
        {1170, Act::Open, 'c', "", {}, "a third controller connects"},
        {1180, Act::Send, 'c', kRoll, {}, "its first message does not take over"},
        {1190, Act::Send, 'a', kIdle, {}, "a stale driver's unchanged state does not take over"},
        {1200, Act::Close, 'a', "", {}, "a non-driver closing changes nothing"},
        {1210, Act::Close, 'b', "", {kNeutral, kOff}, "the driver closing ends presence at once"},
        {1250, Act::Tick, 'c', "", {}, "no driver: presence stays off"},
        {1260, Act::Send, 'c', kRoll, {kOn, kRoll}, "with no driver an unchanged state takes over"},
    };

    hub.onGameOpen(&game);
    game.take();
    auto window = hub.beginRateWindow(t0);
    std::uint64_t accepted = 0;
    int open = 0;
    for (const DriverStep& step : steps) {
        SCOPED_TRACE(std::to_string(step.ms) + " ms, " + step.who + ": " + step.why);
        const auto at = t0 + std::chrono::milliseconds(step.ms);
        const auto lastMs = stats.lastPacketMs.load();
        switch (step.act) {
        case Act::Open: hub.onControllerOpen(conn(step.who)); ++open; break;
        case Act::Close: hub.onControllerClose(conn(step.who)); --open; break;
        case Act::Send: hub.onControllerMessageAt(conn(step.who), step.message, at); break;
        case Act::Tick: hub.tick(at, window); break;
        }
        EXPECT_EQ(game.take(), step.games);
        // Presence, counts and diagnostics follow the driver alone; every
        // open controller is still counted.
        const bool relayed = step.act == Act::Send && !step.games.empty();
        // A sent message counts as accepted exactly when its row expects games to receive
        // something, so the packet counter has to match what was relayed, and a dropped message
        // must also leave the last packet time alone.
        accepted += relayed ? 1 : 0;
        EXPECT_EQ(stats.packets.load(), accepted);
        if (step.act == Act::Send && !relayed) {
            EXPECT_EQ(stats.lastPacketMs.load(), lastMs);
        }
        EXPECT_EQ(stats.controllers.load(), open);
        EXPECT_TRUE(a.take().empty() && b.take().empty() && c.take().empty()) << "controllers are sent nothing";
    }
    EXPECT_TRUE(stats.controllerActive.load());
    EXPECT_EQ(encodeState(stats.stateCopy()), kRoll);
}

// A driver that yields (the relay's demo when a phone comes) hands over like
// one phone to another: no presence change, and the newcomer's first state
// is the next thing games hear.
TEST_F(HubFixture, AYieldingDriverHandsOverWithoutAPresenceChange) {
    auto window = hub.beginRateWindow(t0);
    hub.onGameOpen(&game);
    game.take();
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    EXPECT_EQ(game.take(), (Messages{kOn, kMsgA}));

    hub.onControllerOpen(&controller2);
    hub.onControllerYield(&controller2);  // not the driver: nothing changes
    hub.onControllerMessageAt(&controller2, kIdle, t0 + 5ms);
    EXPECT_TRUE(game.take().empty()) << "a newcomer's first message does not take over from a live driver";

    // Yielding sends nothing and keeps presence on, but lets the next controller in on easier
    // terms: the kIdle at 120 ms repeats what controller2 sent at 5 ms and would be dropped as
    // unchanged if the driver had not yielded.
    hub.onControllerYield(&controller);
    hub.tick(t0 + 100ms, window);
    EXPECT_TRUE(game.take().empty()) << "presence stays on while it yields";
    hub.onControllerMessageAt(&controller2, kRelease, t0 + 110ms);
    EXPECT_TRUE(game.take().empty()) << "a release is never a takeover";
    hub.onControllerMessageAt(&controller2, kIdle, t0 + 120ms);
    EXPECT_EQ(game.take(), (Messages{kIdle})) << "its unchanged state takes over, with presence on throughout";
    hub.onControllerClose(&controller);
    EXPECT_TRUE(game.take().empty()) << "the old driver leaves without a word to games";
    // Only kMsgA and the kIdle that took over count; the earlier kIdle and the release were
    // dropped.
    EXPECT_EQ(stats.packets.load(), 2u);
    expectInvariants(1, 1, true);

    // Sending again ends a yield: the driver stays the driver.
    hub.onControllerOpen(&controller);
    hub.onControllerYield(&controller2);
    // Repeating an unchanged state is enough to cancel the yield. The other controller has just
    // been opened again, so its kMsgA one millisecond later is a first message against a live
    // driver and is dropped.
    hub.onControllerMessageAt(&controller2, kIdle, t0 + 130ms);
    hub.onControllerMessageAt(&controller, kMsgA, t0 + 131ms);
    EXPECT_EQ(game.take(), (Messages{kIdle})) << "a newcomer's first message does not take over again";

    // A yielding driver that goes silent times out like any other.
    hub.onControllerYield(&controller2);
    // Silence is measured from the driver's last message at 130 ms, not from the yield, so 930 ms
    // is exactly the 800 ms still allowed and 931 ms is past it.
    hub.tick(t0 + 930ms, window);
    EXPECT_TRUE(game.take().empty());
    hub.tick(t0 + 931ms, window);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
}

TEST_F(HubFixture, RateAndDiagnosticsFollowOnlyTheDriver) {
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller2);
    auto window = hub.beginRateWindow(t0);
    // The driver at 50 Hz; an idle page beside it at 10 Hz.
    for (int i = 0; i < 50; ++i) {
        // Messages alternate from kMsgB at i = 0 to kMsgA at i = 49, which is why the stored state
        // below must be kMsgA. The idle page sends ten messages in between; counting them would
        // give 60 Hz instead of 50.
        hub.onControllerMessageAt(&controller, i % 2 ? kMsgA : kMsgB, t0 + i * 20ms);
        if (i % 5 == 0) {
            hub.onControllerMessageAt(&controller2, kIdle, t0 + i * 20ms + 1ms);
        }
    }
    hub.tick(t0 + 1000ms, window);
    EXPECT_NEAR(stats.rateHz.load(), 50.0f, 0.01f);
    EXPECT_EQ(stats.packets.load(), 50u);
    EXPECT_EQ(encodeState(stats.stateCopy()), kMsgA);
    EXPECT_EQ(stats.controllers.load(), 2);
}

TEST_F(HubFixture, RejectedMessagesChangeNothing) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    auto window = hub.beginRateWindow(t0);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    game.take();
    const auto packets = stats.packets.load();
    const auto lastMs = stats.lastPacketMs.load();

    for (const char* bad : {"", "{}", R"({"type":"state","axes":[0,0,0],"buttons":0})", "garbage"}) {
        // Sent at 700 ms so that a wrong reset of the timeout would show: the tick at 850 ms would
        // then see only 150 ms of silence and leave presence on.
        hub.onControllerMessageAt(&controller, bad, t0 + 700ms);
    }
    EXPECT_TRUE(game.take().empty());
    EXPECT_EQ(stats.packets.load(), packets);
    EXPECT_EQ(stats.lastPacketMs.load(), lastMs);
    EXPECT_EQ(encodeState(stats.stateCopy()), kMsgA);

    // They do not keep presence alive either.
    hub.tick(t0 + 850ms, window);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
}

TEST_F(HubFixture, RateIsThePacketCountOverTheWindow) {
    hub.onControllerOpen(&controller);
    auto window = hub.beginRateWindow(t0);
    for (int i = 0; i < 60; ++i) {
        hub.onControllerMessageAt(&controller, kMsgA, t0 + i * 17ms);
    }
    hub.tick(t0 + 900ms, window);  // window not closed yet
    EXPECT_EQ(stats.rateHz.load(), 0.0f);
    hub.tick(t0 + 1050ms, window);
    // The rate divides by the time that really passed, not by a nominal second: 60 packets over
    // 1.05 s is about 57.1 Hz.
    EXPECT_NEAR(stats.rateHz.load(), 60 / 1.05, 0.01);
    EXPECT_EQ(window.start, t0 + 1050ms);
    // The new window starts from the running packet total, not from zero, so the next rate is a
    // difference: 60 - 60 gives 0 Hz after the quiet second.
    EXPECT_EQ(window.packets, 60u);

    hub.tick(t0 + 2100ms, window);  // a quiet second
    EXPECT_EQ(stats.rateHz.load(), 0.0f);
}

TEST_F(HubFixture, ResetForgetsConnectionsButKeepsStateAndCounters) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    // Set by hand, as no window has closed in this test, so that reset() can be seen to leave the
    // rate untouched.
    stats.rateHz.store(42.0f);
    game.take();
    const auto lastMs = stats.lastPacketMs.load();

    hub.reset();
    expectInvariants(0, 0, false);
    EXPECT_TRUE(game.take().empty());  // reset sends nothing
    EXPECT_EQ(stats.packets.load(), 1u);
    EXPECT_EQ(stats.lastPacketMs.load(), lastMs);
    EXPECT_EQ(stats.rateHz.load(), 42.0f);
    EXPECT_EQ(encodeState(stats.stateCopy()), kMsgA);

    // Forgotten connections get nothing more; a new game sees the last state, presence off.
    hub.onControllerMessageAt(&controller, "{}", t0);
    hub.onGameOpen(&game2);
    EXPECT_EQ(game2.take(), (Messages{kMsgA, kOff}));
    EXPECT_TRUE(game.take().empty());
    hub.onGameClose(&game);  // closes of forgotten handles are harmless
    hub.onControllerClose(&controller);
    expectInvariants(0, 1, false);
}

TEST_F(HubFixture, StopZeroesRateAndCountsAndIsIdempotent) {
    hub.start();
    hub.start();
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    // This variant takes no time argument and stamps the message itself, as the running hub needs;
    // the tests with made-up times use onControllerMessageAt().
    hub.onControllerMessage(&controller, kMsgA);
    // A window has hardly had time to close here, so a rate is planted for stop() to clear. This
    // is where stop() differs from reset(), which keeps the rate; both keep the packet total and
    // the last state.
    stats.rateHz.store(10.0f);
    hub.stop();
    hub.stop();
    expectInvariants(0, 0, false);
    EXPECT_EQ(stats.rateHz.load(), 0.0f);
    EXPECT_EQ(stats.packets.load(), 1u);
    EXPECT_NE(stats.lastPacketMs.load(), 0);
    EXPECT_EQ(encodeState(stats.stateCopy()), kMsgA);
    hub.start();  // a fresh thread after stop
    hub.stop();
}

TEST(HubThread, TimesOutAndMeasuresInRealTime) {
    HubStats stats;
    ControlHub hub(stats);
    FakeConnection controller, game;
    hub.start();
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    for (int i = 0; i < 10; ++i) {
        hub.onControllerMessage(&controller, kMsgA);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(stats.controllerActive.load());
    // Silence: presence falls 800 ms after the last state (plus scheduling
    // slack), and the game sees the neutral state just before the notice.
    Messages received;
    // The result is not checked here, because the assertions below fail with more detail if the
    // wait runs out.
    rc::test::eventually(
        [&] {
            for (auto& m : game.take()) {
                received.push_back(m);
            }
            // The game also got a kOff when it opened, but the burst was sent before the first
            // poll, so that early notice is no longer last and cannot end the wait. Messages are
            // gathered across polls because take() empties the connection.
            return !received.empty() && received.back() == kOff;
        },
        3s, 10ms);
    EXPECT_FALSE(stats.controllerActive.load());
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received[received.size() - 2], kNeutral);
    EXPECT_EQ(received.back(), kOff);
    // The rate window has closed at least once by now and saw the burst.
    rc::test::eventually([&] { return stats.rateHz.load() != 0.0f; }, 3s, 10ms);
    EXPECT_GT(stats.rateHz.load(), 0.0f);
    // Ten packets in all, over a window of at least a second, cannot give more than 10 Hz.
    EXPECT_LE(stats.rateHz.load(), 10.0f);
    hub.stop();
    EXPECT_EQ(stats.rateHz.load(), 0.0f);
}

namespace {

// After one state and silence, with the hub thread running: presence ends,
// then the rate comes and goes (unless the thread began its window after
// the state), and the hub thread has nothing left to do for them.
bool settles(const HubStats& stats) {
    if (!rc::test::eventually([&] { return !stats.controllerActive.load(); }, 10s)) {
        return false;
    }
    rc::test::eventually([&] { return stats.rateHz.load() != 0.0f; }, 2s);
    return rc::test::eventually([&] { return stats.rateHz.load() == 0.0f; }, 10s);
}

}  // namespace

// The hub thread sleeps until its next deadline, and whatever brings one
// sooner must wake it. A newcomer sends exactly one state and falls silent:
// its presence ends about 800 ms later, whether the thread slept with
// nothing due or toward a deadline seconds away (the round trip of the
// driver before it leaving its span). The short waits only let the thread
// fall asleep first; one still awake would see the deadline anyway.
TEST(HubThread, OneStateFromANewcomerEndsItsPresenceOnTimeHoweverTheThreadSlept) {
    for (const bool farDeadline : {false, true}) {
        SCOPED_TRACE(farDeadline ? "asleep toward a deadline seconds away" : "asleep with nothing due");
        HubStats stats;
        ControlHub hub(stats);
        FakeConnection before, newcomer, game;
        hub.start();
        std::this_thread::sleep_for(50ms);
        hub.onGameOpen(&game);
        if (farDeadline) {
            hub.onControllerOpen(&before);
            hub.onControllerMessage(&before, kMsgA);
            hub.onControllerRoundTrip(&before, 5ms, Clock::now());
            // The round trip is all that is left to wait for, some 8 s away.
            ASSERT_TRUE(settles(stats));
        }
        std::this_thread::sleep_for(50ms);
        game.take();
        hub.onControllerOpen(&newcomer);
        const auto sent = Clock::now();
        hub.onControllerMessage(&newcomer, kMsgB);
        ASSERT_TRUE(stats.controllerActive.load());
        EXPECT_TRUE(rc::test::eventually([&] { return !stats.controllerActive.load(); }, 5s, 2ms))
            << "presence never ended";
        const auto lasted = Clock::now() - sent;
        EXPECT_GE(lasted, ControlHub::kPresenceTimeout);
        EXPECT_EQ(game.take(), (Messages{kOn, kMsgB, kNeutral, kOff}));
        hub.stop();
    }
}

// After presence has ended, the driver, still connected, sends a release
// after a long pause. It is not relayed, but it is the driver's longest
// gap: the thread, asleep with nothing due, must wake to clear the figure
// when the gap leaves its span.
TEST(HubThread, ALongGapEndedByAReleaseClearsWhenItLeavesItsSpan) {
    HubStats stats;
    ControlHub hub(stats);
    FakeConnection controller;
    hub.start();
    std::this_thread::sleep_for(50ms);
    hub.onControllerOpen(&controller);
    hub.onControllerMessage(&controller, kMsgA);
    const auto first = Clock::now();
    ASSERT_TRUE(settles(stats));  // nothing is left to wait for
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stats.link().maxGapMs) << "one state makes no gap";

    const auto released = Clock::now();
    hub.onControllerMessage(&controller, kNeutral);
    EXPECT_FALSE(stats.controllerActive.load()) << "a release brings no presence back";
    const auto gap = stats.link().maxGapMs;
    ASSERT_TRUE(gap);
    const float paused = std::chrono::duration<float, std::milli>(released - first).count();
    EXPECT_GE(*gap, paused);
    EXPECT_EQ(stats.stalls.load(), 1u);
    EXPECT_TRUE(rc::test::eventually([&] { return !stats.link().maxGapMs; }, ControlHub::kLinkSpan + 10s, 20ms))
        << "the gap never left the figure";
    EXPECT_GE(Clock::now() - released, ControlHub::kLinkSpan);
    hub.stop();
}

// The hub thread sleeps until nextTickAt. Ticking at each answer in turn
// must meet every change a tick makes, in order, and then nothing is due.
TEST_F(HubFixture, NextTickFallsWhenATickWouldChangeSomething) {
    auto window = hub.beginRateWindow(t0);
    EXPECT_EQ(hub.nextTickAt(window), std::nullopt) << "nothing to wait for before any controller";
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    EXPECT_EQ(hub.nextTickAt(window), std::nullopt);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    hub.onControllerMessageAt(&controller, kMsgB, t0 + 100ms);  // a 100 ms gap: the highest for 10 s

    struct Due {
        const char* what;
        Clock::time_point at;
        std::function<bool()> changed;
    };
    const std::vector<Due> expected = {
        {"presence ends just past the timeout", t0 + 900ms + Clock::duration(1),
         [&] { return !stats.controllerActive.load(); }},
        {"the rate's first window closes", t0 + 1s, [&] { return stats.rateHz.load() == 2.0f; }},
        {"a window with no state brings the rate to 0", t0 + 2s, [&] { return stats.rateHz.load() == 0.0f; }},
        {"the gap leaves its span", t0 + 10100ms + Clock::duration(1),
         [&] { return stats.maxGapMs.load() == HubStats::kUnmeasured; }},
    };
    for (const Due& due : expected) {
        SCOPED_TRACE(due.what);
        const auto next = hub.nextTickAt(window);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next - t0, due.at - t0);
        // A tick just before changes nothing.
        hub.tick(*next - Clock::duration(1), window);
        EXPECT_FALSE(due.changed());
        hub.tick(*next, window);
        EXPECT_TRUE(due.changed());
    }
    EXPECT_EQ(hub.nextTickAt(window), std::nullopt);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff, kOn, kMsgA, kMsgB, kNeutral, kOff}));
}

TEST(HubStress, ConcurrentOpensClosesAndMessagesKeepInvariants) {
    HubStats stats;
    ControlHub hub(stats);
    hub.start();
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<FakeConnection> connections(kThreads * 2);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads wait here until all have been created, so that their calls overlap instead
            // of running one thread after another.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Seeded with the thread's index: each thread makes the same choices in every run, and
            // only the interleaving varies.
            std::mt19937 rng(t);
            // Each thread has its own pair, one game and one controller, so the calls for one
            // connection keep their order while the hub and its stats are shared by all threads.
            FakeConnection* mine = &connections[t * 2];
            FakeConnection* other = &connections[t * 2 + 1];
            for (int i = 0; i < kRounds; ++i) {
                switch (rng() % 6) {
                case 0: hub.onGameOpen(mine); break;
                case 1: hub.onGameClose(mine); break;
                case 2: hub.onControllerOpen(other); break;
                case 3: hub.onControllerClose(other); break;
                case 4: hub.onControllerMessage(other, i % 2 ? kMsgA : kMsgB); break;
                case 5:
                    // Only thread 0 resets, and only when it draws this case in a round divisible
                    // by 50, so connections usually live long enough for messages to get through.
                    if (t == 0 && i % 50 == 0) {
                        hub.reset();
                    }
                    (void)stats.stateCopy();
                    break;
                }
            }
            // The random rounds may leave the pair open, closed or forgotten by a reset. Closing
            // both covers each case, because closing an unknown connection changes no count, and
            // the totals must end at zero.
            hub.onGameClose(mine);
            hub.onControllerClose(other);
        });
    }
    go.store(true);
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(stats.controllers.load(), 0);
    EXPECT_EQ(stats.games.load(), 0);
    // A message racing the last close may switch presence on; the next tick
    // sees no controller and turns it off.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stats.controllerActive.load());
    // Whatever a game received is a sequence of whole, known messages.
    for (auto& c : connections) {
        for (const std::string& m : c.take()) {
            EXPECT_TRUE(m == kMsgA || m == kMsgB || m == kNeutral || m == kOn || m == kOff) << m;
        }
    }
    hub.stop();
}

// The window sleeps between frames: every change it shows at once must be
// announced, and a state that changes nothing it shows must not wake it.
TEST_F(HubFixture, ChangeListenerHearsPresenceAndConnectionsButNotEveryMessage) {
    int calls = 0;
    hub.setChangeListener([&calls] { ++calls; });
    auto window = hub.beginRateWindow(t0);
    struct Step {
        const char* what;
        std::function<void()> act;
        int calls;  // after the step
    };
    // The expected calls are running totals, so a missing or extra one shows at the step that
    // caused it. The silence step sends games two messages, neutral and off, yet counts as one
    // change. The controller's close then counts again, although presence is already off, because
    // the number of connections changed.
    const std::vector<Step> steps = {
        {"game opens", [&] { hub.onGameOpen(&game); }, 1},
        {"controller opens", [&] { hub.onControllerOpen(&controller); }, 2},
        {"first message: presence on", [&] { hub.onControllerMessageAt(&controller, kMsgA, t0); }, 3},
        {"further messages", [&] { hub.onControllerMessageAt(&controller, kMsgB, t0 + 10ms); }, 3},
        {"a tick within the timeout", [&] { hub.tick(t0 + 500ms, window); }, 3},
        {"silence: presence off", [&] { hub.tick(t0 + 900ms, window); }, 4},
        {"controller closes", [&] { hub.onControllerClose(&controller); }, 5},
        {"game closes", [&] { hub.onGameClose(&game); }, 6},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(calls, s.calls) << s.what;
    }
}

// ---- link figures ------------------------------------------------------------

TEST(RecentMax, HighestSampleOfTheLastSpan) {
    using rc::server::RecentMax;
    const Clock::time_point t = Clock::now();
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> samples;  // (at ms, value ms)
        int queryMs;
        std::optional<int> highest;  // ms
    };
    // The span includes its old end: 90 taken at 0 ms still counts at 10000 ms and is gone at
    // 10001 ms. In the row queried at 11000 ms the span reaches back to 1000 ms, which drops the
    // 90 and leaves 50, 70 and 10, so 70 shows even though it came after the 50.
    const std::vector<Case> cases = {
        {"no sample", {}, 0, std::nullopt},
        {"one sample", {{0, 40}}, 0, 40},
        {"the highest, not the latest", {{0, 40}, {100, 90}, {200, 20}}, 300, 90},
        {"a sample exactly one span old still counts", {{0, 90}, {5000, 20}}, 10000, 90},
        {"older than the span: gone", {{0, 90}, {5000, 20}}, 10001, 20},
        {"a later high replaces earlier lows", {{0, 10}, {1, 20}, {2, 30}}, 9999, 30},
        {"once the high ages out the next highest shows", {{0, 90}, {3000, 50}, {6000, 70}, {9000, 10}}, 11000, 70},
        {"everything aged out", {{0, 90}, {1000, 50}}, 20000, std::nullopt},
    };
    for (const Case& c : cases) {
        RecentMax m(10s);
        for (auto [at, value] : c.samples) {
            m.add(t + std::chrono::milliseconds(at), std::chrono::milliseconds(value));
        }
        const auto got = m.highest(t + std::chrono::milliseconds(c.queryMs));
        // Stops the test when only one side has a value, so both can be read below.
        ASSERT_EQ(got.has_value(), c.highest.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(*got, std::chrono::milliseconds(*c.highest)) << c.what;
        }
    }
}

// Message times of one controller against the gap and stall figures.
TEST_F(HubFixture, GapsAndStallsOfTheDriver) {
    struct Case {
        const char* what;
        std::vector<int> messagesMs;
        int tickMs;  // -1: read right after the last message
        std::optional<float> maxGapMs;
        std::uint32_t stalls;
    };
    // A stall is an interval above 250 ms, and 250 itself is not one. The row with three has
    // intervals of 300, 10, 400, 10 and 300 ms: three stalls, with 400 the longest. The maximum
    // forgets after 10 s but the count does not: at 10450 ms the 400 ms gap that ended at 400 ms
    // is 10050 ms old, so the later 100 ms intervals show while the stall stays counted.
    const std::vector<Case> cases = {
        {"one message: no interval yet", {0}, -1, std::nullopt, 0},
        {"steady 100 ms keep-alives", {0, 100, 200, 300, 400}, -1, 100.0f, 0},
        {"a 250 ms interval is not a stall", {0, 250, 260}, -1, 250.0f, 0},
        {"251 ms is", {0, 251, 260}, -1, 251.0f, 1},
        {"a 400 ms pause in a 120 Hz stream", {0, 8, 16, 24, 424, 432, 440}, -1, 400.0f, 1},
        {"stalls add up, the longest wins", {0, 300, 310, 710, 720, 1020}, -1, 400.0f, 3},
        {"the tick ages it out too", {0, 400, 500, 600}, 10450, 100.0f, 1},
        {"nothing left in the span: not measured", {0, 400}, 10500, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // A new hub for each row, because the stall count would otherwise carry over from the row
        // before.
        HubStats s;
        ControlHub h{s};
        FakeConnection phone;
        h.onControllerOpen(&phone);
        auto window = h.beginRateWindow(t0);
        int i = 0;
        for (int at : c.messagesMs) {
            h.onControllerMessageAt(&phone, i++ % 2 ? kMsgA : kMsgB, t0 + std::chrono::milliseconds(at));
        }
        // The driver has by now been silent far beyond 800 ms, so this tick also ends presence.
        // The stall count is still expected afterwards: a timeout does not clear the figures,
        // while a close or reset() does.
        if (c.tickMs >= 0) {
            h.tick(t0 + std::chrono::milliseconds(c.tickMs), window);
        }
        const rc::server::LinkFigures link = s.link();
        EXPECT_EQ(link.maxGapMs, c.maxGapMs) << c.what;
        EXPECT_EQ(link.stalls, c.stalls) << c.what;
        EXPECT_EQ(link.rttMs, std::nullopt) << c.what;
    }
}

// The figures are the driver's: another controller's round trips and gaps do
// not show, a takeover shows the new driver's, and none are left when the
// driver goes.
TEST_F(HubFixture, LinkFiguresFollowTheDriver) {
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller2);
    auto window = hub.beginRateWindow(t0);
    using Link = rc::server::LinkFigures;
    constexpr auto ws = rc::server::LinkPath::webSocket;
    struct Step {
        const char* what;
        std::function<void()> act;
        Link expected;
    };
    const auto at = [this](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const std::vector<Step> steps = {
        {"nothing measured", [] {}, Link{}},
        {"a round trip before any message: no driver yet",
         [&] { hub.onControllerRoundTrip(&controller, 30ms, at(0)); }, Link{}},
        {"first message: the driver's round trip shows",
         [&] { hub.onControllerMessageAt(&controller, kMsgA, at(10)); },
         Link{30.0f, 30.0f, std::nullopt, 0, std::nullopt, ws}},
        {"a faster round trip: latest drops, highest stays",
         [&] { hub.onControllerRoundTrip(&controller, std::chrono::microseconds(12500), at(200)); },
         Link{12.5f, 30.0f, std::nullopt, 0, std::nullopt, ws}},
        {"a second message after a stall",
         [&] { hub.onControllerMessageAt(&controller, kMsgB, at(310)); },
         Link{12.5f, 30.0f, 300.0f, 1, std::nullopt, ws}},
        {"the idle page's round trip does not show",
         [&] { hub.onControllerRoundTrip(&controller2, 200ms, at(320)); },
         Link{12.5f, 30.0f, 300.0f, 1, std::nullopt, ws}},
        {"nor its slow messages",
         [&] {
             hub.onControllerMessageAt(&controller2, kIdle, at(330));
             hub.onControllerMessageAt(&controller2, kIdle, at(710));
         },
         Link{12.5f, 30.0f, 300.0f, 1, std::nullopt, ws}},
        {"its real input takes over: its figures show",
         [&] { hub.onControllerMessageAt(&controller2, kMsgA, at(720)); },
         Link{200.0f, 200.0f, 380.0f, 1, std::nullopt, ws}},
        {"10 s on, the maxima age out; the latest round trip and the count stay",
         [&] { hub.tick(at(11500), window); }, Link{200.0f, 200.0f, std::nullopt, 1, std::nullopt, ws}},
        {"the driver leaves: nothing to show", [&] { hub.onControllerClose(&controller2); }, Link{}},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(stats.link(), s.expected) << s.what;
    }
}

TEST_F(HubFixture, RoundTripOfAClosedControllerIsIgnoredAndResetClearsTheFigures) {
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, kMsgA, t0);
    hub.onControllerMessageAt(&controller, kMsgB, t0 + 300ms);
    hub.onControllerRoundTrip(&controller, 5ms, t0 + 400ms);
    EXPECT_EQ(stats.link(),
              (rc::server::LinkFigures{5.0f, 5.0f, 300.0f, 1, std::nullopt, rc::server::LinkPath::webSocket}));
    hub.reset();
    EXPECT_EQ(stats.link(), rc::server::LinkFigures{});
    hub.onControllerRoundTrip(&controller, 7ms, t0 + 500ms);  // a pong racing the close
    EXPECT_EQ(stats.link(), rc::server::LinkFigures{});
}

namespace {

using rc::server::LinkPath;

// A state told apart by its first axis: k / 1000.
ControlState numbered(int k) {
    ControlState s;
    s.axes[0] = static_cast<float>(k) / 1000.0f;
    s.axes[1] = 1.0f;  // never the release frame
    return s;
}

// Counts what the joystick is told.
struct CountingSink final : rc::server::StateSink {
    std::vector<ControlState> states;
    void onControllerState(const ControlState& state, bool present) override {
        if (present) {
            states.push_back(state);
        }
    }
};

}  // namespace

// Newer on either path is taken; a copy from the other path, an older state
// and a stale one are dropped; the count wraps; a state without a number is
// taken as before and leaves the count where it was.
TEST_F(HubFixture, SequencedStatesAreTakenOnlyWhenNewerOnEitherPath) {
    hub.onGameOpen(&game);
    game.take();
    hub.onControllerOpen(&controller);
    CountingSink sink;
    hub.setStateSink(&sink);
    sink.states.clear();
    struct Step {
        const char* what;
        std::optional<std::uint32_t> seq;  // nothing: a plain WebSocket state
        LinkPath path;
        int state;
        bool taken;
    };
    const Step steps[] = {
        {"the first", 1, LinkPath::webSocket, 1, true},
        {"the next on the channel", 2, LinkPath::dataChannel, 2, true},
        {"its copy on the WebSocket", 2, LinkPath::webSocket, 2, false},
        {"an older one", 1, LinkPath::dataChannel, 1, false},
        {"a jump ahead", 7, LinkPath::dataChannel, 7, true},
        {"overtaken on the WebSocket", 5, LinkPath::webSocket, 5, false},
        {"without a number", std::nullopt, LinkPath::webSocket, 100, true},
        {"the count goes on from before it", 7, LinkPath::webSocket, 7, false},
        {"next after it", 8, LinkPath::webSocket, 8, true},
        {"half the space ahead is still newer", 8u + 0x7FFFFFFFu, LinkPath::dataChannel, 9, true},
        {"near the end", 0xFFFFFFFEu, LinkPath::dataChannel, 10, true},
        {"the last", 0xFFFFFFFFu, LinkPath::dataChannel, 11, true},
        {"wrapped to 0", 0, LinkPath::dataChannel, 12, true},
        {"1 after the wrap", 1, LinkPath::webSocket, 13, true},
        {"the last again, now behind", 0xFFFFFFFFu, LinkPath::webSocket, 11, false},
    };
    Clock::time_point now = t0;
    Messages expected, received;
    std::vector<ControlState> expectedSink;
    std::uint64_t packets = 0;
    for (const Step& s : steps) {
        now += 8ms;
        const ControlState state = numbered(s.state);
        if (s.seq) {
            hub.onControllerStateAt(&controller, state, *s.seq, s.path, now);
        } else {
            hub.onControllerMessageAt(&controller, encodeState(state), now);
        }
        if (s.taken) {
            expected.push_back(encodeState(state));
            expectedSink.push_back(state);
            ++packets;
        }
        if (expected.size() == 1 && s.taken) {
            expected.insert(expected.begin(), kOn);
        }
        for (std::string& text : game.take()) {
            received.push_back(std::move(text));
        }
        EXPECT_EQ(received, expected) << s.what;
        EXPECT_EQ(stats.packets.load(), packets) << s.what;
    }
    EXPECT_EQ(sink.states, expectedSink) << "the joystick is told each state once";
    EXPECT_EQ(stats.stateCopy(), numbered(13));
    hub.setStateSink(nullptr);
}

// After a TCP stall the WebSocket hands over, in one burst, every state the
// channel already delivered: nothing moves backwards, games get nothing
// twice, and the link figures see no gap the burst would hide.
TEST_F(HubFixture, AStaleBurstAfterAStallNeverMovesTheSticksBack) {
    hub.onGameOpen(&game);
    game.take();
    hub.onControllerOpen(&controller);
    for (std::uint32_t seq = 10; seq <= 40; ++seq) {
        hub.onControllerStateAt(&controller, numbered(static_cast<int>(seq)), seq, LinkPath::dataChannel,
                                t0 + (seq - 10) * 8ms);
    }
    const Messages before = game.take();
    ASSERT_EQ(before.size(), 32u);  // presence, then 31 states
    const Clock::time_point burst = t0 + 300ms;
    for (std::uint32_t seq = 10; seq <= 40; ++seq) {
        hub.onControllerStateAt(&controller, numbered(static_cast<int>(seq)), seq, LinkPath::webSocket, burst);
    }
    EXPECT_TRUE(game.take().empty());
    EXPECT_EQ(stats.stateCopy(), numbered(40));
    EXPECT_EQ(stats.packets.load(), 31u);
    EXPECT_EQ(stats.link().maxGapMs, 8.0f);
    EXPECT_EQ(stats.link().path, LinkPath::dataChannel) << "no stale copy names its path";
    // The first newer state after it is taken from the WebSocket as well.
    hub.onControllerStateAt(&controller, numbered(41), 41, LinkPath::webSocket, burst + 1ms);
    EXPECT_EQ(game.take(), (Messages{encodeState(numbered(41))}));
    EXPECT_EQ(stats.link().path, LinkPath::webSocket);
}

// Stale copies are not signs of life: presence ends 800 ms after the last
// state taken, whatever came in between.
TEST_F(HubFixture, StaleStatesDoNotHoldPresence) {
    hub.onGameOpen(&game);
    hub.onControllerOpen(&controller);
    auto window = hub.beginRateWindow(t0);
    hub.onControllerStateAt(&controller, numbered(5), 5, LinkPath::dataChannel, t0);
    game.take();
    hub.onControllerStateAt(&controller, numbered(4), 4, LinkPath::webSocket, t0 + 500ms);
    hub.onControllerStateAt(&controller, numbered(5), 5, LinkPath::webSocket, t0 + 700ms);
    hub.tick(t0 + 800ms, window);
    EXPECT_TRUE(stats.controllerActive.load());
    hub.tick(t0 + 801ms, window);
    EXPECT_EQ(game.take(), (Messages{kNeutral, kOff}));
    hub.onControllerStateAt(&controller, numbered(6), 6, LinkPath::dataChannel, t0 + 900ms);
    EXPECT_EQ(game.take(), (Messages{kOn, encodeState(numbered(6))}));
}

TEST_F(HubFixture, AStateForAConnectionTheHubWasNotToldOfIsDropped) {
    hub.onGameOpen(&game);
    game.take();
    hub.onControllerStateAt(&controller, numbered(1), 1, LinkPath::dataChannel, t0);
    hub.onControllerOpen(&controller);
    hub.onControllerClose(&controller);
    hub.onControllerStateAt(&controller, numbered(2), 2, LinkPath::dataChannel, t0 + 8ms);
    EXPECT_TRUE(game.take().empty());
    EXPECT_EQ(stats.packets.load(), 0u);
    EXPECT_FALSE(stats.controllerActive.load());
}

// The share lost is counted from the gaps in the numbers, over the link
// figures' 10 s; it is the driver's, and it empties with the span. A new
// connection starts its count afresh.
TEST_F(HubFixture, TheShareLostIsCountedFromTheGapsOverTheLinkSpan) {
    hub.onControllerOpen(&controller);
    hub.onControllerOpen(&controller2);
    auto window = hub.beginRateWindow(t0);
    const auto at = [this](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const auto send = [&](FakeConnection& c, std::uint32_t seq, int ms, LinkPath path = LinkPath::dataChannel) {
        hub.onControllerStateAt(&c, numbered(static_cast<int>(seq)), seq, path, at(ms));
    };
    EXPECT_EQ(stats.link().lostShare, std::nullopt);
    EXPECT_EQ(stats.link().path, std::nullopt);
    send(controller, 1, 0);
    EXPECT_EQ(stats.link().lostShare, 0.0f);
    EXPECT_EQ(stats.link().path, LinkPath::dataChannel);
    // 2..20 with 5, 6 and 11 lost: 3 of 20.
    for (std::uint32_t seq = 2; seq <= 20; ++seq) {
        if (seq != 5 && seq != 6 && seq != 11) {
            send(controller, seq, static_cast<int>(seq) * 8);
        }
    }
    EXPECT_FLOAT_EQ(*stats.link().lostShare, 3.0f / 20.0f);
    // A copy and a stale state change nothing.
    send(controller, 20, 200, LinkPath::webSocket);
    send(controller, 5, 201, LinkPath::webSocket);
    EXPECT_FLOAT_EQ(*stats.link().lostShare, 3.0f / 20.0f);
    // The idle page's own losses do not show (its keep-alives repeat one state).
    hub.onControllerStateAt(&controller2, numbered(1), 1, LinkPath::webSocket, at(210));
    hub.onControllerStateAt(&controller2, numbered(1), 50, LinkPath::webSocket, at(220));
    EXPECT_FLOAT_EQ(*stats.link().lostShare, 3.0f / 20.0f);
    // The hub wakes when the losses leave the span.
    const auto due = hub.nextTickAt(window);
    ASSERT_TRUE(due);
    EXPECT_LE(*due, at(10001));
    // 11 s on, with nothing lost since: the early losses are gone.
    send(controller, 21, 11000);
    send(controller, 22, 11008);
    EXPECT_EQ(stats.link().lostShare, 0.0f);
    hub.tick(at(22100), window);
    EXPECT_EQ(stats.link().lostShare, std::nullopt) << "nothing in the span";
    EXPECT_EQ(stats.link().path, LinkPath::dataChannel);
    // A reconnect is a new count: its first state loses nothing.
    hub.onControllerClose(&controller);
    EXPECT_EQ(stats.link(), rc::server::LinkFigures{});
    hub.onControllerOpen(&controller);
    send(controller, 900, 23000, LinkPath::webSocket);
    EXPECT_EQ(stats.link().lostShare, 0.0f);
    EXPECT_EQ(stats.link().path, LinkPath::webSocket);
}
