// What the window shows for the recovery, network and scale behaviours, and
// when it draws: pure functions, as tables.

#include "app/gui/frame_pacing.hpp"
#include "app/gui/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace rc::app;

TEST(ApplyEnabled, ThePreferredPortAgainAfterAFallback) {
    struct Case { int input; std::uint16_t preferred, inUse; bool enabled; };
    const std::vector<Case> cases = {
        {8765, 8765, 8766, true},   // fell back: the preferred port may be free again
        {8765, 8765, 8765, false},  // runs on it already
        {8765, 8765, 0, false},     // down: "Tentar novamente" is the way back
        {8767, 8765, 8766, true},
        {8766, 8765, 8766, true},   // the fallback port as the new preferred one
        {0, 8765, 8766, false},
        {70000, 8765, 8766, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(applyEnabled(c.input, c.preferred, c.inUse), c.enabled)
            << c.input << " " << c.preferred << " " << c.inUse;
    }
}

TEST(ServerDownText, NamesTheBindAddressOnlyWhenThatFailed) {
    EXPECT_EQ(serverDownText(false, "0.0.0.0"), kServerDownText);
    EXPECT_EQ(serverDownText(false, "192.0.2.1"), kServerDownText);
    for (const std::string address : {"192.0.2.1", "fe80::1", "fd12:3456:789a:bcde:f012:3456:789a:bcde"}) {
        const std::string text = serverDownText(true, address);
        EXPECT_NE(text.find(std::string("endereço ") + address + ","), std::string::npos) << text;
        EXPECT_NE(text.find("bind_address"), std::string::npos) << text;
        // Whole, down to the button it names.
        const std::string end = std::string("\"") + kRetryCaption + "\".";
        ASSERT_GE(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
        EXPECT_NE(text, kServerDownText);
    }
}

TEST(QrHints, RescanAfterApplyAndAHostThePhoneCannotReach) {
    struct Case { bool rescan; const char* host; std::vector<std::string> hints; };
    const std::vector<Case> cases = {
        {false, "192.168.0.12", {}},
        {true, "192.168.0.12", {kRescanHint}},
        {false, "127.0.0.1", {kUnreachableHint}},
        {false, "169.254.10.20", {kUnreachableHint}},
        {true, "169.254.10.20", {kRescanHint, kUnreachableHint}},
        {false, "10.0.0.2", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qrHints(c.rescan, c.host), c.hints) << c.rescan << " " << c.host;
    }
    // The firewall hint comes last, under the others.
    EXPECT_EQ(qrHints(false, "192.168.0.12", true), std::vector<std::string>{kFirewallHint});
    EXPECT_EQ(qrHints(true, "127.0.0.1", true),
              (std::vector<std::string>{kRescanHint, kUnreachableHint, kFirewallHint}));
}

TEST(FirewallHint, ThirtySecondsIntoARunThatNoControllerReached) {
    // One timeline, frame by frame: start count, controller connected, time,
    // server running, and whether the hint shows (on a firewall system).
    struct Frame { std::uint64_t starts; bool controller; std::int64_t ms; bool running; bool shown; };
    const std::vector<Frame> frames = {
        {1, false, 1'000, true, false},    // the run is counted from here
        {1, false, 30'999, true, false},
        {1, false, 31'000, true, true},    // 30 s without a phone
        {1, false, 90'000, false, false},  // the server stopped: nothing to reach
        {1, false, 91'000, true, true},
        {1, true, 92'000, true, false},    // a phone got through
        {1, false, 200'000, true, false},  // and left: still proven for this run
        {2, false, 201'000, true, false},  // "Aplicar": a new run, counted again
        {2, false, 230'999, true, false},
        {2, false, 231'000, true, true},
        {3, true, 231'100, true, false},   // a new run whose phone is there at once
        {3, false, 300'000, true, false},
    };
    FirewallHintClock clock;
    EXPECT_FALSE(firewallHintShown(clock, true, true, 1'000'000));  // no run seen yet
    for (const Frame& f : frames) {
        observeServerRun(clock, f.starts, f.controller, DataChannelState::none, f.ms);
        EXPECT_EQ(firewallHintShown(clock, true, f.running, f.ms), f.shown) << "at " << f.ms << " ms";
        // Never where the system has no such firewall.
        EXPECT_FALSE(firewallHintShown(clock, false, f.running, f.ms)) << "at " << f.ms << " ms";
    }
}

TEST(FirewallHint, FifteenSecondsIntoADataChannelThatNeverOpened) {
    // A phone on the WebSocket from the start; its data channel's state, frame
    // by frame, and whether the hint shows.
    using Channel = DataChannelState;
    struct Frame { std::uint64_t starts; Channel channel; std::int64_t ms; bool running; bool shown; };
    const std::vector<Frame> frames = {
        {1, Channel::none, 1'000, true, false},      // no channel asked for: a browser without one
        {1, Channel::none, 60'000, true, false},
        {1, Channel::pending, 60'000, true, false},  // asked for: counted from here
        {1, Channel::pending, 74'999, true, false},
        {1, Channel::pending, 75'000, true, true},   // 15 s and not open: UDP does not get through
        {1, Channel::pending, 80'000, false, false}, // the server stopped
        {1, Channel::none, 81'000, true, false},     // the phone left
        {1, Channel::pending, 82'000, true, false},  // back, and asking again: counted again
        {1, Channel::pending, 97'000, true, true},
        {1, Channel::open, 98'000, true, false},     // it opened: UDP proven for this run
        {1, Channel::pending, 200'000, true, false}, // a later phone's channel does not bring it back
        {2, Channel::pending, 201'000, true, false}, // "Aplicar": a new run
        {2, Channel::pending, 216'000, true, true},
    };
    FirewallHintClock clock;
    for (const Frame& f : frames) {
        observeServerRun(clock, f.starts, true, f.channel, f.ms);
        EXPECT_EQ(firewallHintShown(clock, true, f.running, f.ms), f.shown) << "at " << f.ms << " ms";
        EXPECT_FALSE(firewallHintShown(clock, false, f.running, f.ms)) << "at " << f.ms << " ms";
    }
}

TEST(FirewallHint, TheChannelsStateComesFromTheRelaysPeersAndNotices) {
    using Channel = DataChannelState;
    using Kind = rc::server::RtcNoticeKind;
    struct Case { bool controller; std::size_t peers; std::optional<Kind> latest; Channel state; };
    const std::vector<Case> cases = {
        {false, 1, std::nullopt, Channel::none},   // no phone: nothing to hint about
        {false, 0, Kind::givenUp, Channel::none},
        {true, 0, std::nullopt, Channel::none},    // a phone that asked for no channel
        {true, 1, std::nullopt, Channel::pending}, // its offer answered, no channel yet
        {true, 1, Kind::refused, Channel::pending},// a second offer refused: the first still tries
        {true, 0, Kind::refused, Channel::none},   // refused outright (bad offer, no channel here)
        {true, 0, Kind::givenUp, Channel::pending},// given up before it opened: UDP never came
        {true, 1, Kind::up, Channel::open},
        {true, 0, Kind::closed, Channel::none},    // it was open, then went
        {true, 1, Kind::closed, Channel::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dataChannelState(c.controller, c.peers, c.latest), c.state)
            << c.controller << " " << c.peers << " " << (c.latest ? static_cast<int>(*c.latest) : -1);
    }
    // As the window sees a phone whose UDP is blocked: answered at 60 s,
    // given up by the relay at 70 s, the hint 15 s after the answer.
    FirewallHintClock clock;
    observeServerRun(clock, 1, true, dataChannelState(true, 0, std::nullopt), 59'000);
    observeServerRun(clock, 1, true, dataChannelState(true, 1, std::nullopt), 60'000);
    observeServerRun(clock, 1, true, dataChannelState(true, 0, Kind::givenUp), 70'000);
    EXPECT_FALSE(firewallHintShown(clock, true, true, 74'999));
    observeServerRun(clock, 1, true, dataChannelState(true, 0, Kind::givenUp), 75'000);
    EXPECT_TRUE(firewallHintShown(clock, true, true, 75'000));
}

TEST(FirewallHint, OneShortPortugueseSentencePair) {
    const std::string text = kFirewallHint;
    for (const char* words : {"Firewall do Windows", "redes privadas", "Wi-Fi", "privada", "celular", "canal de dados",
                              "TCP e UDP"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
    }
    EXPECT_LT(text.size(), 200u);
    EXPECT_EQ(text.back(), '.');
}

TEST(ShownDiagnostics, NeutralAfterApplyUntilANewerMessage) {
    DiagnosticsFigures live;
    live.rateHz = 118;
    live.lastPacketMs = 5000;
    live.state.axes[0] = 0.5f;
    live.state.buttons[3] = true;
    const DiagnosticsFigures neutral;
    struct Case { std::int64_t lastPacketMs; std::optional<std::int64_t> atApply; bool isNeutral; };
    const std::vector<Case> cases = {
        {5000, std::nullopt, false},  // no apply: live
        {5000, 5000, true},           // applied, nothing since: neutral
        {5001, 5000, false},          // a message after the restart: live again
        {0, 0, true},                 // applied before any message
    };
    for (const Case& c : cases) {
        DiagnosticsFigures in = live;
        in.lastPacketMs = c.lastPacketMs;
        const DiagnosticsFigures shown = shownDiagnostics(in, c.atApply);
        const DiagnosticsFigures& expected = c.isNeutral ? neutral : in;
        EXPECT_EQ(shown.rateHz, expected.rateHz) << c.lastPacketMs;
        EXPECT_EQ(shown.lastPacketMs, expected.lastPacketMs) << c.lastPacketMs;
        EXPECT_EQ(shown.state.axes, expected.state.axes) << c.lastPacketMs;
        EXPECT_EQ(shown.state.buttons, expected.state.buttons) << c.lastPacketMs;
    }
}

TEST(LayoutFor, EverySizeFollowsTheScreenScale) {
    struct Case { float scale; int width, height, minWidth, minHeight, qrSide; float font, valueColumn; };
    const std::vector<Case> cases = {
        {1.0f, 880, 500, 432, 294, 196, 13, 116},
        {2.0f, 1760, 1000, 864, 588, 392, 26, 232},
        {1.5f, 1320, 750, 648, 441, 294, 19.5f, 174},
        {1.25f, 1100, 625, 540, 368, 245, 16.25f, 145},
        // A monitor that reports nothing usable: as at 100%.
        {0.0f, 880, 500, 432, 294, 196, 13, 116},
        {std::numeric_limits<float>::quiet_NaN(), 880, 500, 432, 294, 196, 13, 116},
    };
    for (const Case& c : cases) {
        const Layout l = layoutFor(c.scale);
        EXPECT_EQ(l.windowWidth, c.width) << c.scale;
        EXPECT_EQ(l.windowHeight, c.height) << c.scale;
        EXPECT_EQ(l.minWidth, c.minWidth) << c.scale;
        EXPECT_EQ(l.minHeight, c.minHeight) << c.scale;
        EXPECT_EQ(l.qrMaxSide, c.qrSide) << c.scale;
        EXPECT_FLOAT_EQ(l.fontSize, c.font) << c.scale;
        EXPECT_FLOAT_EQ(l.valueColumn, c.valueColumn) << c.scale;
        // At the smallest size the right column still holds the whole QR image.
        const float content = static_cast<float>(l.minWidth) - 2 * kWindowPaddingX * l.scale;
        const float right = content - leftColumnWidth(content, kItemSpacingX * l.scale) - kItemSpacingX * l.scale;
        EXPECT_GE(right + 0.01f, static_cast<float>(l.qrMaxSide)) << c.scale;
        EXPECT_LT(l.minWidth, l.windowWidth) << c.scale;
        EXPECT_LT(l.minHeight, l.windowHeight) << c.scale;
    }
}

TEST(FrameDelay, DrawsOnlyWhenSomethingCanHaveChanged) {
    struct Case { FrameTiming timing; std::optional<double> delay; };
    const std::vector<Case> cases = {
        {{true, true, true, 5.0}, std::nullopt},               // minimised: events only
        {{true, false, false, 0.0}, std::nullopt},
        {{false, false, false, 0.0}, kIdleFrameSeconds},        // idle: a few frames a second
        {{false, false, false, 0.1}, kIdleFrameSeconds - 0.1},
        {{false, false, false, 1.0}, 0.0},
        {{false, true, false, 0.0}, kBusyFrameSeconds},         // streaming: at most 60 a second
        {{false, true, false, 0.01}, kBusyFrameSeconds - 0.01},
        {{false, false, true, 0.0}, kBusyFrameSeconds},         // input: within one frame
        {{false, false, true, 0.02}, 0.0},
    };
    for (const Case& c : cases) {
        const std::optional<double> delay = frameDelay(c.timing);
        ASSERT_EQ(delay.has_value(), c.delay.has_value()) << c.timing.sinceLastFrame;
        if (delay) {
            EXPECT_NEAR(*delay, *c.delay, 1e-9) << c.timing.sinceLastFrame;
        }
    }
    EXPECT_DOUBLE_EQ(kBusyFrameSeconds, 1.0 / 60);
    EXPECT_GE(kIdleFrameSeconds, 0.1);  // a few times a second, not more
    EXPECT_LE(kIdleFrameSeconds, 0.5);  // the age text still moves each second
}

TEST(CompositeOver, BlendsTheTopColourOverAnOpaqueOneAsTheScreenDoes) {
    struct Pixel { long r, g, b; };
    struct Case { Rgba top, bottom; Pixel seen; };
    const std::vector<Case> cases = {
        {{1, 1, 1, 1}, {0, 0, 0, 1}, {255, 255, 255}},              // opaque: the top alone
        {{1, 0, 0, 0}, {0.2f, 0.4f, 0.6f, 1}, {51, 102, 153}},      // clear: the bottom alone
        {{1, 0, 0, 0.5f}, {0, 0, 1, 1}, {128, 0, 127}},
        // The dark preset's window background over the clear colour: the
        // pixels a screenshot showed when the window drew it itself.
        {{0.06f, 0.06f, 0.06f, 0.94f}, kClearColour, {15, 15, 16}},
    };
    for (const Case& c : cases) {
        const Rgba seen = compositeOver(c.top, c.bottom);
        EXPECT_EQ(std::lround(seen.r * 255), c.seen.r);
        EXPECT_EQ(std::lround(seen.g * 255), c.seen.g);
        EXPECT_EQ(std::lround(seen.b * 255), c.seen.b);
        EXPECT_EQ(seen.a, 1.0f);
    }
}
