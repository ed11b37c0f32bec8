// Replay: which hub actions a recording turns into, and the player feeding
// a real hub once a game is there, once or in a loop.

#include "app/relay/replay_player.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connection.hpp"

#include <gtest/gtest.h>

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
