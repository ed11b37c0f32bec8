/*
 * Checks, mostly as tables of inputs and expected results, the functions that turn the app's
 * figures into what its window displays: ports and addresses, status rows with their colours, and
 * the geometry of bars, grids and columns. The functions are called directly with fixed values,
 * and a test that depends on time passes the time in, so no window, server or running clock takes
 * part. The tests share no state and can run in any order. Texts are compared whole, so a changed
 * accent, dash or separator fails here. Many expectations print the case's input or name, which
 * tells the failing row of a loop apart.
 */
#include "app/gui/view.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace rc::app;

TEST(DisplayedPort, PortInUseWinsOverThePreferredOne) {
    struct Case { std::uint16_t inUse, preferred, expected; };
    // An in-use port of 0 stands for no port at all, so {0, 8765} shows the preferred 8765. Any
    // other value wins even when it differs: {8766, 8765} shows 8766, the port that clients have
    // to use.
    for (const Case& c : std::vector<Case>{{0, 8765, 8765}, {8766, 8765, 8766}, {8765, 8765, 8765}, {0, 1, 1},
                                           {65535, 65530, 65535}}) {
        EXPECT_EQ(displayedPort(c.inUse, c.preferred), c.expected) << c.inUse << " " << c.preferred;
    }
}

TEST(Addresses, BuiltFromHostAndPort) {
    struct Case { std::string host; std::uint16_t port; std::string url, local, lan; };
    const std::vector<Case> cases = {
        {"192.168.0.10", 8080, "http://192.168.0.10:8080/", "ws://127.0.0.1:8080/ws/game",
         "ws://192.168.0.10:8080/ws/game"},
        {"127.0.0.1", 8765, "http://127.0.0.1:8765/", "ws://127.0.0.1:8765/ws/game", "ws://127.0.0.1:8765/ws/game"},
        {"10.0.0.8", 1, "http://10.0.0.8:1/", "ws://127.0.0.1:1/ws/game", "ws://10.0.0.8:1/ws/game"},
        {"192.168.100.200", 65535, "http://192.168.100.200:65535/", "ws://127.0.0.1:65535/ws/game",
         "ws://192.168.100.200:65535/ws/game"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controllerUrl(c.host, c.port), c.url);
        EXPECT_EQ(localGameAddress(c.port), c.local);
        EXPECT_EQ(lanGameAddress(c.host, c.port), c.lan);
    }
}

TEST(ClampPort, KeepsTheFieldWithinOneTo65535) {
    // The input is a plain int because a value outside the port range must reach the function
    // unchanged. As 16 bits, 65536 would already have wrapped to 0 and come out as 1 instead of
    // 65535.
    struct Case { int in, out; };
    // Both neighbours of each limit are listed, then the extremes of a 32-bit int. The smallest
    // one is written as -2147483647 - 1 because 2147483648 does not fit an int, so negating that
    // literal would have a wider type.
    for (const Case& c : std::vector<Case>{{70000, 65535}, {65536, 65535}, {65535, 65535}, {8765, 8765}, {1, 1},
                                           {0, 1}, {-5, 1}, {-2147483647 - 1, 1}, {2147483647, 65535}}) {
        EXPECT_EQ(clampPort(c.in), c.out) << c.in;
    }
}

TEST(ApplyEnabled, OnlyForAValidPortOtherThanThePreferredOne) {
    struct Case { int input; std::uint16_t preferred; bool enabled; };
    // Out-of-range input disables the button rather than being clamped: 65536 gives false, though
    // clampPort would turn it into 65535. This call passes no port in use, so the preferred port
    // itself gives false; a call that also passes a different port in use expects true for it.
    for (const Case& c : std::vector<Case>{{8765, 8765, false}, {8766, 8765, true}, {0, 8765, false},
                                           {65536, 8765, false}, {1, 8765, true}, {65535, 8765, true},
                                           {-1, 8765, false}}) {
        EXPECT_EQ(applyEnabled(c.input, c.preferred), c.enabled) << c.input << " " << c.preferred;
    }
}

TEST(PortNotice, NamesBothPortsOnlyWhenAFallbackIsInUse) {
    struct Case { std::uint16_t inUse, preferred; std::string text; bool fallback; };
    const std::string hint = "Porta preferencial. Se estiver ocupada, outra é escolhida.";
    // A fallback needs a port in use that is not 0 and not the preferred one. {0, 8765} differs
    // too, yet it must give the plain hint, or a stopped server would be reported as running on
    // port 0. In the text the busy port comes first and the one in use second.
    const std::vector<Case> cases = {
        {8766, 8765, "Porta 8765 estava ocupada; usando 8766.", true},
        {65535, 65530, "Porta 65530 estava ocupada; usando 65535.", true},
        {8765, 8765, hint, false},
        {0, 8765, hint, false},  // server down
    };
    for (const Case& c : cases) {
        const PortNotice notice = portNotice(c.inUse, c.preferred);
        EXPECT_EQ(notice.text, c.text);
        EXPECT_EQ(notice.fallback, c.fallback);
    }
}

TEST(StatusRows, ServerAndController) {
    const StatusRow up = serverStatusRow(true);
    // The label is a C string, so it is compared by content; EXPECT_EQ would compare the two
    // addresses.
    EXPECT_STREQ(up.label, "Servidor");
    EXPECT_EQ(up.value, "Online");
    EXPECT_EQ(up.colour, kGreen);
    const StatusRow down = serverStatusRow(false);
    EXPECT_EQ(down.value, "Offline");
    EXPECT_EQ(down.colour, kRed);

    const StatusRow active = controllerStatusRow(true);
    EXPECT_STREQ(active.label, "Controle");
    EXPECT_EQ(active.value, "Conectado");
    EXPECT_EQ(active.colour, kGreen);
    // No controller yet is a normal state to wait in, so the row is amber, where a stopped server
    // is red.
    const StatusRow waiting = controllerStatusRow(false);
    EXPECT_EQ(waiting.value, "Aguardando");
    EXPECT_EQ(waiting.colour, kAmber);
}

TEST(StatusRows, GameCountWithItsSuffix) {
    struct Case { int games; std::string value; Rgba colour; };
    // Zero has a word of its own and the grey of a label, not a warning colour. From one on the
    // row is green, and only the suffix changes between 1 and 2.
    const std::vector<Case> cases = {
        {0, "Nenhum", kLabelGrey},
        {1, "1 conectado", kGreen},
        {2, "2 conectados", kGreen},
        {11, "11 conectados", kGreen},
    };
    for (const Case& c : cases) {
        const StatusRow row = gameStatusRow(c.games);
        EXPECT_STREQ(row.label, "Jogo");
        EXPECT_EQ(row.value, c.value);
        EXPECT_EQ(row.colour, c.colour) << c.games;
    }
}

TEST(PluralSuffix, EmptyForExactlyOne) {
    struct Case { long long count; std::string suffix; };
    // The singular is for exactly 1, not for 1 and below: both 0 and -1 take the "s".
    for (const Case& c : std::vector<Case>{{0, "s"}, {1, ""}, {2, "s"}, {-1, "s"}, {100, "s"}}) {
        EXPECT_EQ(pluralSuffix(c.count), c.suffix) << c.count;
    }
}

TEST(AgeText, NoneJustNowSecondsAndMinutes) {
    // Large enough that the oldest stamp, now - 3'600'000 = 1'400'000, is still positive. A stamp
    // of 0 means that no packet has come, so no other row may land on it by accident.
    const std::int64_t now = 5'000'000;
    struct Case { std::int64_t lastPacketMs; std::string text; };
    // Ages are cut down, not rounded: 2999 ms is 2 s and 125000 ms is 2 min. Below 2000 ms the
    // text has no number, at 60000 ms it changes to minutes, and there is no step to hours, so
    // 3'600'000 ms reads 60 min. A stamp 5 ms ahead gives a negative age and must still read as
    // just now.
    const std::vector<Case> cases = {
        {0, "nenhum ainda"},
        {now, "agora mesmo"},
        {now - 1999, "agora mesmo"},
        {now - 2000, "há 2 s"},
        {now - 2999, "há 2 s"},
        {now - 59999, "há 59 s"},
        {now - 60000, "há 1 min"},
        {now - 125000, "há 2 min"},
        {now - 3'600'000, "há 60 min"},
        {now + 5, "agora mesmo"},  // stamped just after the clock was read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ageText(c.lastPacketMs, now), c.text) << now - c.lastPacketMs;
    }
}

TEST(ClientsText, CountsWithTheirSuffixes) {
    struct Case { int controllers, games; std::string text; };
    // Each count takes its own suffix, so the mixed rows would catch one suffix used for both
    // words.
    const std::vector<Case> cases = {
        {1, 1, "1 controle · 1 jogo"},
        {0, 2, "0 controles · 2 jogos"},
        {2, 0, "2 controles · 0 jogos"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientsText(c.controllers, c.games), c.text);
    }
}

TEST(RateText, WholeHertz) {
    struct Case { float rate; std::string text; };
    // The rate is rounded to the nearest whole number: 119.6 gives 120, where cutting it off would
    // give 119.
    for (const Case& c : std::vector<Case>{{0.0f, "0 Hz"}, {57.14f, "57 Hz"}, {119.6f, "120 Hz"}, {60.0f, "60 Hz"}}) {
        EXPECT_EQ(rateText(c.rate), c.text);
    }
}

TEST(AxisTexts, NumberedFromOneWithSignedValues) {
    // Axes are stored from index 0 but shown from 1, so index 7 is "Eixo 8".
    EXPECT_EQ(axisLabel(0), "Eixo 1");
    EXPECT_EQ(axisLabel(7), "Eixo 8");
    struct Case { float value; std::string text; };
    // Zero carries a plus sign as well, which keeps all these texts five characters long. The
    // third decimal is rounded: -0.256 becomes -0.26.
    for (const Case& c : std::vector<Case>{{0.0f, "+0.00"}, {-1.0f, "-1.00"}, {1.0f, "+1.00"}, {0.5f, "+0.50"},
                                           {0.123f, "+0.12"}, {-0.256f, "-0.26"}}) {
        EXPECT_EQ(axisValueText(c.value), c.text) << c.value;
    }
    // Buttons, unlike axes, keep their index as the number shown, so the last of 32 reads 31.
    EXPECT_EQ(buttonNumberText(0), "0");
    EXPECT_EQ(buttonNumberText(31), "31");
}

TEST(AxisBar, FillRunsFromTheCentreByHalfTheWidthPerUnit) {
    // The bar is 4 px narrower than the remaining width but at least 80 px. With 204 it is 200
    // wide, its centre is at 100 + 100 = 200, and 0.5 fills 0.5 * 100 = 50 px, up to 250. With 50
    // the result would be 46, so 80 is used and the centre moves to 140. A remaining 84 gives
    // exactly 80.
    struct Case { float remaining, value; float fillMinX, fillMaxX; float width; };
    // origin x 100: a remaining width of 204 gives a 200 px bar centred at 200.
    const std::vector<Case> cases = {
        {204, -1.0f, 100, 200, 200},
        {204, 1.0f, 200, 300, 200},
        {204, 0.5f, 200, 250, 200},
        {204, -0.5f, 150, 200, 200},
        {204, 0.0f, 200, 200, 200},   // empty fill, only the centre line
        {204, 3.0f, 200, 300, 200},   // limited to 1
        {204, -7.0f, 100, 200, 200},  // limited to -1
        {50, 1.0f, 140, 180, 80},     // narrow row: still 80 wide, past the edge
        {84, -1.0f, 100, 140, 80},
    };
    for (const Case& c : cases) {
        const AxisBar bar = axisBarGeometry({100, 10}, c.remaining, 17, c.value);
        EXPECT_FLOAT_EQ(bar.size.x, c.width) << c.remaining;
        EXPECT_FLOAT_EQ(bar.size.y, 17);
        EXPECT_EQ(bar.background, (RectF{{100, 10}, {100 + c.width, 27}}));
        // For a negative value the ends change places, so min stays left of max: -0.5 gives 150 to
        // 200, from the value to the centre.
        EXPECT_FLOAT_EQ(bar.fill.min.x, c.fillMinX) << c.value;
        EXPECT_FLOAT_EQ(bar.fill.max.x, c.fillMaxX) << c.value;
        // The fill is inset by 1 px at top and bottom, inside a background that runs from 10 to
        // 27. It has no inset at the sides, so a full value reaches the edge of the bar.
        EXPECT_FLOAT_EQ(bar.fill.min.y, 11);
        EXPECT_FLOAT_EQ(bar.fill.max.y, 26);
        EXPECT_EQ(bar.lineTop, (Vec2f{100 + c.width / 2, 10}));
        EXPECT_EQ(bar.lineBottom, (Vec2f{100 + c.width / 2, 27}));
    }
}

TEST(ButtonGrid, EightColumnsFourRowsFromTheTopLeft) {
    // The cell is the line height plus 4, and the pitch adds a gap of 4 more: 17, 21, 25. The size
    // is 8 * 25 by 4 * 25, so it includes the gap after the last column and row.
    const ButtonGrid grid = buttonGridGeometry(17);  // line height with spacing
    EXPECT_FLOAT_EQ(grid.cell, 21);
    EXPECT_FLOAT_EQ(grid.pitch, 25);
    EXPECT_EQ(grid.size, (Vec2f{200, 100}));

    struct Case { int index; Vec2f min; };
    const Vec2f origin{10, 20};
    // Cells are numbered row by row. Index 31 is column 7 and row 3: 10 + 7 * 25 = 185 and 20 + 3
    // * 25 = 95.
    const std::vector<Case> cases = {
        {0, {10, 20}}, {1, {35, 20}}, {7, {185, 20}}, {8, {10, 45}}, {9, {35, 45}}, {31, {185, 95}},
    };
    for (const Case& c : cases) {
        const RectF cell = buttonCellRect(grid, origin, c.index);
        EXPECT_EQ(cell.min, c.min) << c.index;
        EXPECT_EQ(cell.max, (Vec2f{c.min.x + 21, c.min.y + 21})) << c.index;
    }
}

TEST(ButtonGrid, NumberCentredInItsCell) {
    const RectF cell{{10, 20}, {31, 41}};
    // Half of the space left over goes before the text: (21 - 7) / 2 = 7 gives x 17, and (21 - 13)
    // / 2 = 4 gives y 24. A text 14 wide leaves 3.5, which is not rounded to a whole pixel.
    EXPECT_EQ(centredTextPosition(cell, {7, 13}), (Vec2f{17, 24}));
    EXPECT_EQ(centredTextPosition(cell, {14, 13}), (Vec2f{13.5f, 24}));
}

TEST(Layout, ColumnsLogoAndQrPlacement) {
    // The gap between the columns is taken off before halving: (848 - 8) / 2 = 420.
    EXPECT_FLOAT_EQ(leftColumnWidth(848, 8), 420);
    EXPECT_FLOAT_EQ(leftColumnWidth(100, 0), 50);

    // The logo is drawn 28 high and its width keeps the proportions: 256 / 64 * 28 = 112. An image
    // of height 0 gives an empty size, as there is no ratio to work with.
    EXPECT_EQ(logoDrawSize(256, 64), (Vec2f{112, 28}));
    EXPECT_EQ(logoDrawSize(64, 64), (Vec2f{28, 28}));
    EXPECT_EQ(logoDrawSize(10, 0), (Vec2f{0, 0}));

    // (420 - 186) / 2 = 117. When the column is narrower than the image the offset stops at 0,
    // because a negative one would move the image out to the left.
    EXPECT_FLOAT_EQ(qrCentringOffset(420, 186), 117);
    EXPECT_FLOAT_EQ(qrCentringOffset(186, 186), 0);
    EXPECT_FLOAT_EQ(qrCentringOffset(100, 186), 0);

    EXPECT_FLOAT_EQ(statusDotRadius(13), 3.25f);
}

TEST(LinkRows, TextsAndGradesFromTheSnapshot) {
    using rc::server::LinkFigures;
    // The link's figures are, in order, the latest round trip, the highest one, the longest gap
    // and the number of stalls. The first three may be absent, which is not the same as 0.
    struct Case {
        const char* what;
        int controllers;
        LinkFigures link;
        std::string latency;
        Rgba latencyColour;
        std::string gap;
        Rgba gapColour;
    };
    // Grades follow the rounded number that is shown: 29.4 reads 29 and is green, 29.6 reads 30
    // and is amber. Latency turns red at 80, while a gap is green up to 150, amber up to 250 and
    // red above. The stall count does not change the colour, as 150 ms with 2 stalls stays green.
    // Without a highest round trip, the latest stands in for it.
    const std::vector<Case> cases = {
        {"no controller", 0, {}, "—", kLabelGrey, "—", kLabelGrey},
        {"no controller, stale figures", 0, {23.0f, 41.0f, 104.0f, 0}, "—", kLabelGrey, "—", kLabelGrey},
        {"a controller, nothing measured", 1, {}, "—", kLabelGrey, "—", kLabelGrey},
        {"the issue's example", 1, {23.2f, 41.0f, 104.4f, 0}, "23 ms (máx. 41 ms)", kGreen, "104 ms · 0 travadas",
         kGreen},
        {"one stall, singular", 1, {2.0f, 3.0f, 300.0f, 1}, "2 ms (máx. 3 ms)", kGreen, "300 ms · 1 travada", kRed},
        {"grades at their edges", 1, {29.4f, 29.4f, 150.4f, 2}, "29 ms (máx. 29 ms)", kGreen, "150 ms · 2 travadas",
         kGreen},
        {"30 ms is amber, 151 ms too", 2, {29.6f, 30.0f, 150.6f, 0}, "30 ms (máx. 30 ms)", kAmber,
         "151 ms · 0 travadas", kAmber},
        {"79 ms amber, 250 ms amber", 1, {79.0f, 79.0f, 250.0f, 0}, "79 ms (máx. 79 ms)", kAmber,
         "250 ms · 0 travadas", kAmber},
        {"80 ms red, 251 ms red", 1, {80.0f, 95.0f, 251.0f, 3}, "80 ms (máx. 95 ms)", kRed, "251 ms · 3 travadas",
         kRed},
        {"graded by the latest, not the highest", 1, {12.0f, 140.0f, 100.0f, 0}, "12 ms (máx. 140 ms)", kGreen,
         "100 ms · 0 travadas", kGreen},
        {"round trip measured before a second message", 1, {5.0f, std::nullopt, std::nullopt, 0},
         "5 ms (máx. 5 ms)", kGreen, "—", kLabelGrey},
    };
    for (const Case& c : cases) {
        const StatusRow latency = latencyRow(c.controllers, c.link);
        const StatusRow gap = gapRow(c.controllers, c.link);
        EXPECT_STREQ(latency.label, "Latência") << c.what;
        EXPECT_STREQ(gap.label, "Maior intervalo") << c.what;
        EXPECT_EQ(latency.value, c.latency) << c.what;
        EXPECT_EQ(latency.colour, c.latencyColour) << c.what;
        EXPECT_EQ(gap.value, c.gap) << c.what;
        EXPECT_EQ(gap.colour, c.gapColour) << c.what;
    }
}

TEST(LinkRows, TheShareLostAndThePath) {
    using rc::server::LinkFigures;
    using rc::server::LinkPath;
    // Sets two figures by name and leaves the others at their defaults, so these cases do not
    // depend on the order of the fields.
    const auto figures = [](std::optional<float> share, std::optional<LinkPath> path) {
        LinkFigures f;
        f.lostShare = share;
        f.path = path;
        return f;
    };
    struct Case {
        const char* what;
        int controllers;
        LinkFigures link;
        std::string value;
        Rgba colour;
    };
    // The share is a fraction, shown as a percentage with a decimal comma and graded as shown:
    // 0.0104 reads 1,0% and is green, 0.0106 reads 1,1% and is amber. A known path is still named
    // when the share is unknown, but with no controller it is left out as well.
    const std::vector<Case> cases = {
        {"no controller", 0, figures(0.01f, LinkPath::dataChannel), "—", kLabelGrey},
        {"nothing yet", 1, figures(std::nullopt, std::nullopt), "—", kLabelGrey},
        {"no sequence numbers", 1, figures(std::nullopt, LinkPath::webSocket), "— · WebSocket", kLabelGrey},
        {"none lost, on the channel", 1, figures(0.0f, LinkPath::dataChannel), "0,0% · canal de dados", kGreen},
        {"1% is green", 1, figures(0.0104f, LinkPath::dataChannel), "1,0% · canal de dados", kGreen},
        {"1.1% is amber", 2, figures(0.0106f, LinkPath::webSocket), "1,1% · WebSocket", kAmber},
        {"5% is amber", 1, figures(0.05f, LinkPath::dataChannel), "5,0% · canal de dados", kAmber},
        {"5.1% is red", 1, figures(0.051f, LinkPath::dataChannel), "5,1% · canal de dados", kRed},
        {"all lost", 1, figures(1.0f, LinkPath::webSocket), "100,0% · WebSocket", kRed},
    };
    for (const Case& c : cases) {
        const StatusRow row = rc::app::lossRow(c.controllers, c.link);
        EXPECT_STREQ(row.label, "Perdidos") << c.what;
        EXPECT_EQ(row.value, c.value) << c.what;
        EXPECT_EQ(row.colour, c.colour) << c.what;
    }
}

TEST(View, JoystickLineColours) {
    using State = rc::app::JoystickStatus::State;
    const struct {
        State state;
        rc::app::Rgba colour;
    } cases[] = {{State::on, rc::app::kGreen},           {State::off, rc::app::kLabelGrey},
                 {State::waitingServer, rc::app::kLabelGrey}, {State::missing, rc::app::kAmber},
                 {State::permission, rc::app::kAmber},   {State::failed, rc::app::kAmber},
                 {State::unsupported, rc::app::kAmber}};
    for (const auto& c : cases) {
        // The other fields are left empty because the colour has to follow from the state alone.
        // The rows have no name, so a failure prints the state's number.
        EXPECT_EQ(rc::app::joystickStatusColour({c.state, {}, 0}), c.colour) << static_cast<int>(c.state);
    }
    EXPECT_STREQ(rc::app::kJoystickSwitchLabel, "Joystick virtual");
}

// The notice under the pairing code: from a burst on, while pairing is on,
// until a minute passes without another.
TEST(GuessingNotice, FromABurstUntilAMinuteWithoutOne) {
    using rc::server::Clock;
    using namespace std::chrono_literals;
    // A fixed moment instead of the clock's present time, so the results do not depend on when the
    // test runs.
    const Clock::time_point last{std::chrono::hours(2)};
    rc::server::GuessingFigures burst;
    burst.bursts = 1;
    burst.refused = 40;
    burst.wrong = 10;
    burst.lastRefused = last;
    rc::server::GuessingFigures none;
    none.wrong = 8;  // wrong codes, but never past the budget: people mistyping
    struct Case {
        const char* name;
        bool pairing;
        const rc::server::GuessingFigures* figures;
        Clock::time_point now;
        bool shown;
    };
    // The end of the hold is exclusive: 59 s after the last refusal the notice still shows, at
    // exactly kGuessingNoticeHold it is gone. The last row repeats the moment at which the notice
    // showed, so pairing is the one thing that hides it.
    const Case cases[] = {
        {"no burst", true, &none, last, false},
        {"at the burst", true, &burst, last, true},
        {"a while after", true, &burst, last + 59s, true},
        {"a minute after", true, &burst, last + kGuessingNoticeHold, false},
        {"pairing off", false, &burst, last, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guessingNoticeShown(c.pairing, *c.figures, c.now), c.shown) << c.name;
    }
}
