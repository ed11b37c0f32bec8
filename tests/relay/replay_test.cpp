// Replay: which hub actions a recording turns into, and the player feeding
// a real hub once a game is there, once or in a loop.

#include "app/relay/replay_player.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;
using rc::app::RecordedMessage;
using rc::app::ReplayStep;
using Action = rc::app::ReplayStep::Action;

namespace {

RecordedMessage presence(std::chrono::milliseconds at, bool connected) {
    RecordedMessage m;
    m.at = at;
    m.connected = connected;
    return m;
}

RecordedMessage state(std::chrono::milliseconds at, float throttle, std::uint32_t mask) {
    RecordedMessage m;
    m.at = at;
    m.isState = true;
    m.state.axes[1] = throttle;
    rc::server::setButtonMask(m.state, mask);
    return m;
}

RecordedMessage neutral(std::chrono::milliseconds at) { return state(at, 0.0f, 0); }

}  // namespace

TEST(ReplaySteps, TurnsRecordedPresenceIntoOpenAndCloseAndSkipsTheHubsOwnMessages) {
    const auto s1 = state(20ms, 1.0f, 1056);
    const auto s2 = state(28ms, 0.5f, 1057);
    const auto s3 = state(700ms, 0.2f, 1056);
    struct Case {
        const char* what;
        std::vector<RecordedMessage> recording;
        std::vector<ReplayStep> steps;
    };
    const Case cases[] = {
        {"a session from before the phone came until after it left",
         {neutral(0ms), presence(0ms, false), presence(20ms, true), s1, s2, neutral(500ms), presence(500ms, false),
          presence(700ms, true), s3},
         {{20ms, Action::Open, {}}, {20ms, Action::Send, s1.text()}, {28ms, Action::Send, s2.text()},
          {500ms, Action::Close, {}}, {700ms, Action::Open, {}}, {700ms, Action::Send, s3.text()}}},
        {"started while a phone flew: its greeting state is sent",
         {s1, presence(0ms, true), s2},
         {{20ms, Action::Open, {}}, {20ms, Action::Send, s1.text()}, {28ms, Action::Send, s2.text()}}},
        {"a phone that sends an all-zero frame on purpose keeps it",
         {presence(0ms, true), neutral(5ms), s2},
         {{0ms, Action::Open, {}}, {5ms, Action::Send, neutral(5ms).text()}, {28ms, Action::Send, s2.text()}}},
        {"nothing but the greeting", {neutral(0ms), presence(0ms, false)}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rc::app::replaySteps(c.recording), c.steps) << c.what;
    }
}

class ReplayPlayerTest : public ::testing::Test {
protected:
    // A recording as a game received it live, and what the game got.
    std::vector<RecordedMessage> recording{
        neutral(0ms),         presence(0ms, false), presence(30ms, true), state(30ms, 1.0f, 1056),
        state(45ms, 0.6f, 1060), state(60ms, -0.3f, 1056), neutral(90ms), presence(90ms, false)};

    std::vector<std::string> live() const {
        std::vector<std::string> out;
        for (const auto& m : recording) {
            out.push_back(m.text());
        }
        return out;
    }

    rc::server::HubStats stats;
    rc::server::ControlHub hub{stats};
    rc::test::FakeGame game;
};

TEST_F(ReplayPlayerTest, WaitsForAGameThenGivesItTheSameMessagesInTheSameOrder) {
    rc::app::ReplayPlayer player(hub, stats, recording, false);
    player.start();
    std::this_thread::sleep_for(50ms);  // longer than the recording: nothing may play yet
    EXPECT_EQ(stats.packets.load(), 0u);
    EXPECT_FALSE(player.finished());

    hub.onGameOpen(&game);
    ASSERT_TRUE(rc::test::eventually([&] { return player.finished(); }, 10s));
    EXPECT_EQ(game.received(), live());
    EXPECT_EQ(stats.controllers.load(), 0);
    EXPECT_FALSE(stats.controllerActive.load());
}

TEST_F(ReplayPlayerTest, LoopsUntilStopped) {
    rc::app::ReplayPlayer player(hub, stats, recording, true);
    hub.onGameOpen(&game);
    player.start();
    const std::size_t pass = live().size() - 2;  // after the greeting, each pass repeats all but it
    ASSERT_TRUE(rc::test::eventually([&] { return game.count() >= 2 + 3 * pass; }, 10s));
    player.stop();
    auto got = game.received();
    const auto once = live();
    for (std::size_t i = 0; i < 3 * pass; ++i) {
        EXPECT_EQ(got[2 + i], once[2 + i % pass]) << i;
    }
    EXPECT_FALSE(player.finished());
    EXPECT_EQ(stats.controllers.load(), 0) << "stop lets go of the hub";
}

namespace {

// A game that stamps each state as the hub hands it over, by the steady
// clock or by the one it is given.
class TimedGame final : public rc::server::Connection {
public:
    explicit TimedGame(std::function<rc::server::Clock::time_point()> c = rc::server::Clock::now)
        : clock(std::move(c)) {}
    void sendText(rc::server::SharedText text) override {
        const auto now = clock();
        std::lock_guard guard(mutex);
        if (text.payload().starts_with(R"({"type":"state")")) {
            arrivals.push_back(now);
        }
    }
    std::vector<rc::server::Clock::time_point> states() {
        std::lock_guard guard(mutex);
        return arrivals;
    }

private:
    std::function<rc::server::Clock::time_point()> clock;
    std::mutex mutex;
    std::vector<rc::server::Clock::time_point> arrivals;
};

// 50 states 20 ms apart with a pause of 300 ms after the 26th, from `first` on.
std::vector<RecordedMessage> pacedRecording(std::chrono::milliseconds first) {
    std::vector<RecordedMessage> out;
    auto at = first;
    for (int i = 0; i < 50; ++i) {
        out.push_back(state(at, static_cast<float>(i) / 50.0f, 1056));
        at += i == 25 ? 300ms : 20ms;
    }
    return out;
}

}  // namespace

// The hub gets each step at its recorded offset from the first message: never
// early, the first never held back so that the next one catches up with it.
// A busy machine delays a thread at times: the best of five passes is judged,
// its typical step within 2 ms and its worst within a generous bound, which
// drift, a wrong unit or pacing from the previous send would exceed.
TEST_F(ReplayPlayerTest, EachStepGoesOutAtItsOffsetFromTheFirst) {
#ifdef _WIN32
    // Windows' timers (under Wine too) overshoot a long first sleep by a few
    // milliseconds more than the short ones after it.
    constexpr double kEarliest = 8.0;
#else
    constexpr double kEarliest = 2.0;
#endif
    const double leadIn = std::chrono::duration<double, std::milli>(rc::app::ReplayPlayer::kLeadIn).count();
    for (const auto first : {0ms, 700ms}) {
        SCOPED_TRACE("first message at " + std::to_string(first.count()) + " ms");
        const auto recording = pacedRecording(first);
        struct Pass {
            double earliest = 0;  // the most early step against the first, in ms
            double latest = 0;
            double median = 0;
            double firstGap = 0;
        };
        std::optional<Pass> best;
        const auto good = [](const Pass& p) {
            return p.earliest > -kEarliest && p.median <= 2.0 && p.latest <= 50.0 && p.firstGap > 15.0;
        };
        for (int attempt = 0; attempt < 5 && !(best && good(*best)); ++attempt) {
            rc::server::HubStats s;
            rc::server::ControlHub h{s};
            TimedGame timed;
            rc::app::ReplayPlayer player(h, s, recording, false);
            const auto joined = rc::server::Clock::now();
            h.onGameOpen(&timed);
            player.start();
            ASSERT_TRUE(rc::test::eventually([&] { return player.finished(); }, 20s));
            const auto got = timed.states();
            ASSERT_EQ(got.size(), 1 + recording.size() + 1) << "the greeting, every state, the neutral at the end";
            const double startMs = std::chrono::duration<double, std::milli>(got[1] - joined).count();
            EXPECT_GE(startMs, leadIn) << "the first message waits for the lead-in, whatever its recorded time";
            EXPECT_LT(startMs, leadIn + 150.0) << "and not much longer";
            Pass pass;
            std::vector<double> offsets;
            for (std::size_t i = 1; i < recording.size(); ++i) {
                const auto expected = recording[i].at - recording.front().at;
                offsets.push_back(std::chrono::duration<double, std::milli>(got[1 + i] - got[1] - expected).count());
            }
            std::sort(offsets.begin(), offsets.end());
            pass.earliest = std::min(0.0, offsets.front());
            pass.latest = std::max(0.0, offsets.back());
            pass.median = offsets[offsets.size() / 2];
            pass.firstGap = std::chrono::duration<double, std::milli>(got[2] - got[1]).count();
            if (!best || good(pass) || (!good(*best) && pass.latest - pass.earliest < best->latest - best->earliest)) {
                best = pass;
            }
        }
        ASSERT_TRUE(best);
        EXPECT_GT(best->earliest, -kEarliest) << "a step went out early against the first";
        EXPECT_LE(best->median, 2.0) << "steps went out late in every pass";
        EXPECT_LE(best->latest, 50.0) << "a step went out far too late in every pass";
        EXPECT_GT(best->firstGap, 15.0) << "the first state went out with the second";
    }
}

// In a loop, each pass starts a lead-in after the previous one ended, on the
// same schedule: the next pass's first state never comes with the last one.
TEST_F(ReplayPlayerTest, ALoopedPassStartsALeadInAfterTheLastEnded) {
    using Ms = std::chrono::duration<double, std::milli>;
    const std::vector<RecordedMessage> three{state(0ms, 0.1f, 1), state(20ms, 0.2f, 2), state(40ms, 0.3f, 3)};
    TimedGame timed;
    rc::app::ReplayPlayer player(hub, stats, three, true);
    const auto joined = rc::server::Clock::now();
    hub.onGameOpen(&timed);
    player.start();
    ASSERT_TRUE(rc::test::eventually([&] { return timed.states().size() >= 1 + 2 * three.size(); }, 10s));
    player.stop();
    const auto got = timed.states();
    const double leadIn = Ms(rc::app::ReplayPlayer::kLeadIn).count();
    // Sleeps never end early, so the second pass's first state comes no
    // sooner than two lead-ins and one pass after the game arrived.
    EXPECT_GE(Ms(got[1 + three.size()] - joined).count(), 2 * leadIn + 40.0 - 1.0) << "the passes ran together";
}

namespace {

// A clock of the test's own whose timers always wake `late` after the time
// asked for; each yield lets kYieldTick pass. The player runs on it in no
// real time at all, so a busy machine changes nothing.
class LateSleeper final : public rc::app::ReplaySleeper {
public:
    static constexpr std::chrono::microseconds kYieldTick{10};

    explicit LateSleeper(std::chrono::microseconds lateBy) : late(lateBy) {}

    rc::server::Clock::time_point now() override { return rc::server::Clock::time_point(ticks.load()); }

    bool sleepUntil(std::stop_token& token, rc::server::Clock::time_point when) override {
        const auto woken = (when + late).time_since_epoch();
        if (woken > ticks.load()) {
            ticks.store(woken);
        }
        return !token.stop_requested();
    }

    void yield() override { ticks.store(ticks.load() + kYieldTick); }

private:
    const std::chrono::microseconds late;
    std::atomic<rc::server::Clock::duration> ticks{std::chrono::hours(1)};
};


}  // namespace

// The player sleeps to kFinalStretch before each step and yields the rest of
// the way, so a timer that wakes up to kFinalStretch late still gives an
// on-time step, and a later one costs only what is past the stretch.
TEST_F(ReplayPlayerTest, ATimerThatWakesLateWithinTheFinalStretchStillSendsOnTime) {
    using std::chrono::microseconds;
    constexpr microseconds stretch = rc::app::ReplayPlayer::kFinalStretch;
    const microseconds lates[] = {microseconds(0), stretch / 2, stretch, stretch + microseconds(2000)};
    for (const microseconds late : lates) {
        SCOPED_TRACE("timers " + std::to_string(late.count()) + " us late");
        rc::server::HubStats s;
        rc::server::ControlHub h{s};
        auto owned = std::make_unique<LateSleeper>(late);
        LateSleeper& sleeper = *owned;
        TimedGame timed([&sleeper] { return sleeper.now(); });
        const auto joined = sleeper.now();
        h.onGameOpen(&timed);
        rc::app::ReplayPlayer player(h, s, recording, false, std::move(owned));
        player.start();
        ASSERT_TRUE(rc::test::eventually([&] { return player.finished(); }, 10s));
        const auto got = timed.states();
        // The greeting, the three states at 30, 45 and 60 ms, and the hub's
        // neutral state when the phone leaves at 90 ms.
        const std::chrono::milliseconds offsets[] = {30ms, 45ms, 60ms, 90ms};
        ASSERT_EQ(got.size(), 1 + std::size(offsets));
        const microseconds overdue = std::max(microseconds(0), late - stretch);
        for (std::size_t i = 0; i < std::size(offsets); ++i) {
            const auto due = joined + rc::app::ReplayPlayer::kLeadIn + offsets[i];
            // How late against its time, in microseconds.
            const auto sentLate = std::chrono::duration_cast<microseconds>(got[1 + i] - due).count();
            EXPECT_GE(sentLate, overdue.count()) << "step " << i;
            EXPECT_LT(sentLate, (overdue + LateSleeper::kYieldTick).count()) << "step " << i;
        }
    }
}
