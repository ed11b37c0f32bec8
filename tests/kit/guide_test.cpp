// The game developers' guide against the real encoders: every JSON example in
// docs/direct-connect.md carries a check marker, and each is compared with
// what the server really sends (or, for the record file, read back by the
// replay reader), so the guide cannot drift from the code.

#include "app/relay/recording.hpp"
#include "server/net/http_routes.hpp"
#include "server/protocol.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Example {
    std::string check;  // the marker's words, e.g. "presence on"
    std::string text;   // the block's content, without the final line break
    int line = 0;       // of the opening fence
};

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Each ```json block, with the "<!-- check: ... -->" line right above it.
std::vector<Example> examples(const std::vector<std::string>& doc) {
    const std::string open = "<!-- check: ";
    const std::string close = " -->";
    std::vector<Example> out;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        if (doc[i] != "```json") {
            continue;
        }
        Example e;
        e.line = static_cast<int>(i + 1);
        if (i > 0 && doc[i - 1].starts_with(open) && doc[i - 1].ends_with(close)) {
            e.check = doc[i - 1].substr(open.size(), doc[i - 1].size() - open.size() - close.size());
        }
        std::size_t j = i + 1;
        for (; j < doc.size() && doc[j] != "```"; ++j) {
            e.text += (e.text.empty() ? "" : "\n") + doc[j];
        }
        out.push_back(e);
        i = j;
    }
    return out;
}

class Guide : public ::testing::Test {
protected:
    void SetUp() override {
        doc = lines(FLYVANE_GUIDE_PATH);
        ASSERT_FALSE(doc.empty()) << FLYVANE_GUIDE_PATH;
        all = examples(doc);
    }

    std::vector<Example> withCheck(const std::string& check) const {
        std::vector<Example> out;
        for (const Example& e : all) {
            if (e.check == check) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::vector<std::string> doc;
    std::vector<Example> all;
};

// Checks this test knows; "page first-frame" is the page's own encoder's,
// compared by the guide's node test.
const std::set<std::string> kChecks{"ping",         "status", "state",           "state neutral", "state seq",
                                    "presence on",  "presence off", "record", "page first-frame"};

TEST_F(Guide, EveryJsonExampleHasAKnownCheck) {
    ASSERT_GE(all.size(), 8u);
    for (const Example& e : all) {
        EXPECT_TRUE(kChecks.contains(e.check)) << "line " << e.line << ": check \"" << e.check << "\"";
        EXPECT_FALSE(e.text.empty()) << "line " << e.line;
    }
    for (const std::string& check : kChecks) {
        EXPECT_FALSE(withCheck(check).empty()) << "no example for " << check;
    }
}

// The program's version changes with each release; the guide shows one in
// the same form and the same place, and everything else exactly.
TEST_F(Guide, PingIsTheServersAnswer) {
    const auto answer = rc::server::pingResponse();
    const boost::json::value served = boost::json::parse(answer.body);
    ASSERT_TRUE(served.at("version").is_string());
    const std::regex versionForm(R"(\d+(\.\d+)+)");
    for (const Example& e : withCheck("ping")) {
        boost::json::value shown = boost::json::parse(e.text);
        ASSERT_TRUE(shown.is_object() && shown.as_object().contains("version")) << "line " << e.line;
        ASSERT_TRUE(shown.at("version").is_string()) << "line " << e.line;
        EXPECT_TRUE(std::regex_match(std::string(shown.at("version").as_string()), versionForm)) << "line " << e.line;
        shown.as_object()["version"] = served.at("version");
        EXPECT_EQ(shown, served) << "line " << e.line;
    }
}

TEST_F(Guide, PresenceNoticesAreTheServersTexts) {
    for (bool connected : {true, false}) {
        for (const Example& e : withCheck(connected ? "presence on" : "presence off")) {
            EXPECT_EQ(e.text, rc::server::encodePresence(connected)) << "line " << e.line;
        }
    }
}

// A state example is exactly what the server would send for it: read as a
// controller message and encoded again, byte for byte.
TEST_F(Guide, StatesAreInTheServersOwnForm) {
    for (const std::string check : {"state", "state neutral", "page first-frame"}) {
        for (const Example& e : withCheck(check)) {
            auto state = rc::server::parseControllerMessage(e.text);
            ASSERT_TRUE(state) << "line " << e.line;
            EXPECT_EQ(rc::server::encodeState(*state), e.text) << "line " << e.line;
            if (check == "state neutral") {
                EXPECT_EQ(*state, rc::server::ControlState{}) << "line " << e.line;
            }
        }
    }
}

// The mask arithmetic the guide does for its state example.
TEST_F(Guide, StateExampleMaskMatchesItsExplanation) {
    const std::vector<Example> states = withCheck("state");
    ASSERT_EQ(states.size(), 1u);
    auto state = rc::server::parseControllerMessage(states[0].text);
    ASSERT_TRUE(state);
    const std::uint32_t mask = rc::server::buttonMask(*state);
    const std::string sentence = "In the example, " + std::to_string(mask) + " = ";
    bool found = false;
    for (const std::string& line : doc) {
        found = found || line.find(sentence) != std::string::npos;
    }
    EXPECT_TRUE(found) << "the text does not explain mask " << mask;
    EXPECT_EQ(mask, 1u + 4u + 32u + 1024u);  // L1, A, ACRO, NORMAL as the text says
}

// The page's numbered state: the same state as the first example, with the
// number, in the page's own form.
TEST_F(Guide, TheNumberedStateIsThePagesForm) {
    const std::vector<Example> numbered = withCheck("state seq");
    const std::vector<Example> plain = withCheck("state");
    ASSERT_EQ(numbered.size(), 1u);
    ASSERT_FALSE(plain.empty());
    const auto message = rc::server::parseStateMessage(numbered[0].text);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->seq);
    EXPECT_EQ(*message->seq, 17u);
    EXPECT_EQ(rc::server::encodeState(message->state, *message->seq), numbered[0].text);
    EXPECT_EQ(rc::server::encodeState(message->state), plain[0].text) << "games get it without the number";
}

TEST_F(Guide, StatusExampleHasExactlyTheDocumentedFields) {
    const std::vector<Example> status = withCheck("status");
    ASSERT_EQ(status.size(), 1u);
    const boost::json::value v = boost::json::parse(status[0].text);
    ASSERT_TRUE(v.is_object());
    const boost::json::object& o = v.get_object();
    enum class Kind { number, boolean, text };
    struct Field {
        const char* name;
        bool nullable;
        Kind kind = Kind::number;
    };
    const Field fields[] = {{"controllers", false},
                            {"games", false},
                            {"active", false, Kind::boolean},
                            {"rateHz", false},
                            {"packets", false},
                            {"rttMs", true},
                            {"rttMaxMs", true},
                            {"maxGapMs", true},
                            {"stalls", false},
                            {"lostPct", true},
                            {"path", true, Kind::text},
                            {"joystick", false, Kind::boolean},
                            {"joystickState", false, Kind::text}};
    EXPECT_EQ(o.size(), std::size(fields));
    for (const Field& f : fields) {
        const boost::json::value* member = o.if_contains(f.name);
        ASSERT_TRUE(member) << f.name;
        const bool typed = f.kind == Kind::boolean ? member->is_bool()
                           : f.kind == Kind::text  ? member->is_string()
                                                   : member->is_number();
        EXPECT_TRUE(typed || (f.nullable && member->is_null())) << f.name;
        // And the field table names it.
        bool listed = false;
        for (const std::string& line : doc) {
            listed = listed || line.starts_with("| `" + std::string(f.name) + "` |");
        }
        EXPECT_TRUE(listed) << f.name << " is missing from the field table";
    }
}

// The status example is what the server's status encoder writes for the
// figures it shows, byte for byte.
TEST_F(Guide, StatusExampleIsTheServersOwnText) {
    const std::vector<Example> status = withCheck("status");
    ASSERT_EQ(status.size(), 1u);
    const boost::json::object o = boost::json::parse(status[0].text).as_object();
    const auto number = [&](const char* name) { return o.at(name).to_number<double>(); };
    const auto figure = [&](const char* name) -> std::optional<float> {
        return o.at(name).is_null() ? std::nullopt : std::optional<float>(static_cast<float>(number(name)));
    };
    rc::server::StatusFigures figures;
    figures.controllers = static_cast<std::int32_t>(number("controllers"));
    figures.games = static_cast<std::int32_t>(number("games"));
    figures.active = o.at("active").as_bool();
    figures.rateHz = static_cast<float>(number("rateHz"));
    figures.packets = static_cast<std::uint64_t>(number("packets"));
    figures.link = {figure("rttMs"), figure("rttMaxMs"), figure("maxGapMs"),
                    static_cast<std::uint32_t>(number("stalls"))};
    if (const std::optional<float> lostPct = figure("lostPct")) {
        figures.link.lostShare = *lostPct / 100.0f;
    }
    if (o.at("path").is_string()) {
        figures.link.path = o.at("path").as_string() == "dataChannel" ? rc::server::LinkPath::dataChannel
                                                                      : rc::server::LinkPath::webSocket;
    }
    figures.joystick = o.at("joystick").as_bool();
    figures.joystickState = o.at("joystickState").as_string();
    EXPECT_EQ(rc::server::statusBody(figures), status[0].text) << "line " << status[0].line;
}

// The record example reads back with the replay reader, and each message in
// it is exactly as the server writes it.
TEST_F(Guide, RecordExampleIsAValidRecording) {
    const std::vector<Example> records = withCheck("record");
    ASSERT_EQ(records.size(), 1u);
    std::istringstream in(records[0].text);
    const rc::app::Recording recording = rc::app::parseRecording(in);
    ASSERT_TRUE(recording.ok()) << "line " << recording.errorLine << ": " << recording.error;
    std::istringstream again(records[0].text);
    std::size_t i = 0;
    for (std::string line; std::getline(again, line); ++i) {
        ASSERT_LT(i, recording.messages.size());
        const auto& m = recording.messages[i];
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.at);
        EXPECT_EQ(rc::app::recordLine(ms, m.text()), line + "\n");
    }
    EXPECT_EQ(i, recording.messages.size());
}

}  // namespace
