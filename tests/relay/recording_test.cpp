// The record file: its lines, the reader's verdict on good and bad files,
// and the writer registered with a real hub like a game.

#include "app/relay/record_writer.hpp"
#include "app/relay/recording.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connection.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rc::app::parseRecording;
using rc::app::recordLine;
using rc::test::TempDir;

namespace {

// These texts are in the server's exact form, because the tests compare whole strings: a space or
// a decimal more would fail them.
const std::string kOn = R"({"type":"controller","connected":true})";
const std::string kOff = R"({"type":"controller","connected":false})";
const std::string kNeutral =
    R"({"type":"state","axes":[0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":0})";
// 4133 is 4096 + 32 + 4 + 1, bits 12, 5, 2 and 0. The fourth axis is negative zero, so reading it
// back also shows that its sign is kept.
const std::string kFlying =
    R"({"type":"state","axes":[-0.2500,0.7500,0.1000,-0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":4133})";

rc::app::Recording parse(const std::string& text) {
    std::istringstream in(text);
    return parseRecording(in);
}

// Opened as binary so that line ends are seen as they were written. A file that does not exist
// gives an empty string, which lets a test poll for one.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RecordLine, EmbedsTheMessageAsItIsAfterTheTime) {
    // The message goes in as raw JSON, neither quoted nor escaped, so a line is the message's own
    // bytes with a fixed frame around them.
    EXPECT_EQ(recordLine(1520ms, kOn), R"({"t":1520,"msg":)" + kOn + "}\n");
    EXPECT_EQ(recordLine(0ms, kFlying), R"({"t":0,"msg":)" + kFlying + "}\n");
}

TEST(ParseRecording, ReadsBackWhatWasWrittenWithItsTimes) {
    // Equal times in a row, such as the two at 15 ms, are valid; only a time lower than the one
    // before is refused.
    const std::vector<std::pair<std::chrono::milliseconds, std::string>> lines{
        {0ms, kNeutral}, {0ms, kOff}, {15ms, kOn}, {15ms, kFlying}, {23ms, kFlying}, {900ms, kNeutral}, {900ms, kOff}};
    std::string file;
    for (const auto& [t, msg] : lines) {
        file += recordLine(t, msg);
    }
    const auto recording = parse(file + "\n");  // a trailing empty line is fine
    ASSERT_TRUE(recording.ok()) << recording.errorLine << ": " << recording.error;
    ASSERT_EQ(recording.messages.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(recording.messages[i].at, lines[i].first) << i;
        EXPECT_EQ(recording.messages[i].text(), lines[i].second) << i;
    }
}

TEST(ParseRecording, ReportsTheFirstBadLineByNumber) {
    // Set at 5 ms so that the cases below can follow it with 6, 7 or 9 ms and fail only for the
    // reason they name, while 4 ms fails for going back.
    const std::string good = recordLine(5ms, kOn);
    struct Case {
        const char* what;
        std::string file;
        std::size_t line;
    };
    const Case cases[] = {
        {"not JSON", good + good + "{\"t\":7,\"msg\":\n" + good, 3},
        {"a half line at the end", good + R"({"t":9,"msg":{"type":"sta)", 2},
        {"not an object", good + "[1,2]\n", 2},
        {"no time", good + R"({"msg":)" + kOn + "}\n", 2},
        {"time as text", R"({"t":"5","msg":)" + kOn + "}\n", 1},
        {"negative time", R"({"t":-1,"msg":)" + kOn + "}\n", 1},
        {"time going back", good + recordLine(4ms, kOff), 2},
        {"no message", good + "{\"t\":6}\n", 2},
        {"message as text", good + R"({"t":6,"msg":"hello"})" + "\n", 2},
        {"seven axes", good + R"({"t":6,"msg":{"type":"state","axes":[0,0,0,0,0,0,0],"buttons":0}})" + "\n", 2},
        {"mask out of range", good + R"({"t":6,"msg":{"type":"state","axes":[0,0,0,0,0,0,0,0],"buttons":4294967296}})" + "\n", 2},
        {"unknown type", good + R"({"t":6,"msg":{"type":"gamepad"}})" + "\n", 2},
        {"presence as text", good + R"({"t":6,"msg":{"type":"controller","connected":"yes"}})" + "\n", 2},
        {"after blank lines", "\n" + good + "\n\n" + "garbage\n", 5},
        {"an empty file", "", 0},
        {"blank lines only", "\n\n", 0},
    };
    for (const Case& c : cases) {
        const auto recording = parse(c.file);
        EXPECT_FALSE(recording.ok()) << c.what;
        EXPECT_FALSE(recording.error.empty()) << c.what;
        EXPECT_EQ(recording.errorLine, c.line) << c.what << ": " << recording.error;
        // A bad line discards the good ones before it too, so a caller cannot replay half a file.
        EXPECT_TRUE(recording.messages.empty()) << c.what;
    }
}

TEST(ParseRecording, AcceptsMessagesWrittenLooselyAndGivesThemInTheServersForm) {
    // Keys in another order, an unknown key and a missing final line break are all accepted.
    const auto recording = parse(R"({"msg": {"buttons": 3.7, "axes": [1, -0.5, 0, 0, 0, 0, 0, 2], "type": "state"}, "t": 2.5, "note": 1})");
    ASSERT_TRUE(recording.ok()) << recording.error;
    // 2.5 ms is kept as 2500 us: the reader does not round times to whole milliseconds. In the
    // message, the axis of 2 is clamped to 1 and the mask 3.7 is cut to 3.
    EXPECT_EQ(recording.messages[0].at, 2500us);
    EXPECT_EQ(recording.messages[0].text(),
              R"({"type":"state","axes":[1.0000,-0.5000,0.0000,0.0000,0.0000,0.0000,0.0000,1.0000],"buttons":3})");
}

TEST(ReadRecordingFile, AMissingFileIsAnError) {
    const TempDir dir{"flyvane-recording"};
    const auto recording = rc::app::readRecordingFile(dir.path() / "does-not-exist.jsonl");
    EXPECT_FALSE(recording.ok());
    EXPECT_EQ(recording.errorLine, 0u);
}

// The writer as a game of a real hub: the file holds what a game received,
// in the same order, with times that never go back.
TEST(RecordWriter, WritesEveryMessageAGameReceives) {
    const TempDir dir{"flyvane-recording"};
    ASSERT_FALSE(dir.path().empty());
    const fs::path path = dir.path() / "session.jsonl";
    rc::server::HubStats stats;
    rc::server::ControlHub hub(stats);
    rc::test::FakeGame phone;
    rc::test::FakeGame game;
    rc::app::RecordWriter writer;
    std::string why;
    ASSERT_TRUE(writer.open(path, &why)) << why;
    hub.onGameOpen(&game);
    hub.onGameOpen(&writer);
    hub.onControllerOpen(&phone);
    for (int i = 0; i < 50; ++i) {
        // Never the all-zero frame: a hidden page's release, which a newcomer does not drive with.
        hub.onControllerMessage(&phone, R"({"type":"state","axes":[0,)" + std::to_string((i + 1) / 51.0) +
                                            R"(,0,0,0,0,0,0],"buttons":)" + std::to_string(i + 1) + "}");
    }
    hub.onControllerClose(&phone);
    hub.onGameClose(&writer);
    writer.stop();

    const std::string file = slurp(path);
    const auto recording = rc::app::readRecordingFile(path);
    ASSERT_TRUE(recording.ok()) << recording.errorLine << ": " << recording.error;
    std::vector<std::string> texts;
    for (const auto& m : recording.messages) {
        texts.push_back(m.text());
    }
    ASSERT_EQ(texts, game.received());
    ASSERT_EQ(texts.size(), 2u + 1u + 50u + 2u);
    EXPECT_EQ(writer.linesWritten(), texts.size());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    // Each line holds the message byte for byte as the game got it.
    EXPECT_NE(file.find(R"(,"msg":)" + game.received()[5] + "}\n"), std::string::npos);
}

TEST(RecordWriter, ALineReachesTheFileWithinASecondWithoutAStop) {
    const TempDir dir{"flyvane-recording"};
    ASSERT_FALSE(dir.path().empty());
    const fs::path path = dir.path() / "flush.jsonl";
    rc::app::RecordWriter writer;
    ASSERT_TRUE(writer.open(path));
    const auto sent = std::chrono::steady_clock::now();
    writer.sendText(rc::server::SharedText(kOn));
    ASSERT_TRUE(rc::test::eventually([&] { return slurp(path).find(kOn) != std::string::npos; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    writer.stop();
}

// Senders on several threads while the writer stops: every line in the file
// is whole, and nothing sent before the stop is lost. The senders pause a
// little between lines: a stop amid their sends shows a torn or lost line
// as well in a few megabytes as in the hundreds a free run piles up in one
// flush interval.
TEST(RecordWriter, StopLeavesOnlyWholeLines) {
    const TempDir dir{"flyvane-recording"};
    ASSERT_FALSE(dir.path().empty());
    const fs::path path = dir.path() / "stop.jsonl";
    rc::app::RecordWriter writer;
    ASSERT_TRUE(writer.open(path));
    // Stopped and joined when they go out of scope, on a failed check too.
    std::vector<std::jthread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&](std::stop_token stop) {
            const rc::server::SharedText text(kFlying);
            while (!stop.stop_requested()) {
                writer.sendText(text);
                std::this_thread::sleep_for(20us);
            }
        });
    }
    ASSERT_TRUE(rc::test::eventually([&] { return writer.linesWritten() > 1000; }, 10s));
    writer.stop();
    for (auto& t : senders) {
        t.request_stop();
        t.join();
    }
    const std::string file = slurp(path);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    const auto recording = rc::app::readRecordingFile(path);
    ASSERT_TRUE(recording.ok()) << recording.errorLine << ": " << recording.error;
    EXPECT_EQ(recording.messages.size(), writer.linesWritten());
}

TEST(RecordWriter, AFileThatCannotBeCreatedIsReported) {
    const TempDir dir{"flyvane-recording"};
    rc::app::RecordWriter writer;
    std::string why;
    EXPECT_FALSE(writer.open(dir.path() / "no-such-dir" / "y.jsonl", &why));
    EXPECT_FALSE(why.empty());
}
