/*
 * Turns live figures, settings and the screen scale into the texts, colours and rectangles that
 * the panels draw, without calling the GUI or reading a clock: the caller passes the current time
 * in. Results depend on the arguments alone, apart from observeServerRun, which updates the
 * caller's FirewallHintClock. It has to see the current run and channel state before
 * firewallHintShown judges that clock. Colours are chosen from the same rounded numbers that the
 * rows print, so a text and its colour cannot disagree at a limit.
 */
#include "app/gui/view.hpp"

#include "app/core/lan_addresses.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rc::app {

namespace {

// The arguments pass through C varargs unchecked, so each must match its conversion exactly:
// callers widen floats to double and ports to unsigned, and a std::string can't be passed. Meant
// for short texts, as anything past 159 bytes is cut off.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n < 0) {
        return {};
    }
    // snprintf returns the length the full text needed, not what it wrote. A text of 200 bytes
    // gives n = 200, and the minimum keeps the copy to the 159 bytes present in buf.
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

}  // namespace

// The bottom colour is taken as opaque: its alpha is ignored and the result's is 1. White at alpha
// 0.5 over black gives 128/255 in each channel.
Rgba compositeOver(const Rgba& top, const Rgba& bottom) {
    // In 8-bit steps, as the GUI packs its colours and the framebuffer keeps
    // them, so the result matches the blended pixels exactly.
    const auto q = [](float v) { return std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f; };
    const float a = q(top.a);
    const auto mix = [&](float t, float b) { return q(t) * a + q(b) * (1.0f - a); };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), 1.0f};
}

// A port in use of 0 stands for none, and the preferred port is shown instead.
std::uint16_t displayedPort(std::uint16_t portInUse, std::uint16_t preferredPort) {
    return portInUse != 0 ? portInUse : preferredPort;
}

int clampPort(int value) { return std::clamp(value, 1, 65535); }

// An unchanged number can be applied again while the server runs on a fallback port: with 8080
// preferred and 8081 in use, entering 8080 is enabled. With 8080 in use, or no port at all, it is
// not.
bool applyEnabled(int portInput, std::uint16_t preferredPort, std::uint16_t portInUse) {
    const bool fallback = portInUse != 0 && portInUse != preferredPort;
    return portInput >= 1 && portInput <= 65535 && (portInput != preferredPort || fallback);
}

std::string serverDownText(bool bindAddressFailed, const std::string& bindAddress) {
    if (!bindAddressFailed) {
        return kServerDownText;
    }
    // Longer than format's buffer, and the address is the user's own text.
    return "Não foi possível iniciar o servidor no endereço " + bindAddress +
           ", que não pertence a este computador. Corrija bind_address em flyvane-server.conf e clique em \"" +
           kRetryCaption + "\".";
}

// The hints are independent and may appear together, in this order; the list is empty when none
// applies.
std::vector<std::string> qrHints(bool rescanPending, const std::string& host, bool firewallHint) {
    std::vector<std::string> hints;
    if (rescanPending) {
        hints.push_back(kRescanHint);
    }
    if (unreachableFromPhone(host)) {
        hints.push_back(kUnreachableHint);
    }
    if (firewallHint) {
        hints.push_back(kFirewallHint);
    }
    return hints;
}

// Each further refusal moves lastRefused and so prolongs the notice; it goes once the full hold
// time has passed without one.
bool guessingNoticeShown(bool pairing, const server::GuessingFigures& figures, server::Clock::time_point now) {
    return pairing && figures.bursts > 0 && now - figures.lastRefused < kGuessingNoticeHold;
}

DataChannelState dataChannelState(bool controllerConnected, std::size_t peers,
                                  std::optional<server::RtcNoticeKind> latest) {
    if (!controllerConnected) {
        return DataChannelState::none;
    }
    if (latest == server::RtcNoticeKind::up) {
        return DataChannelState::open;
    }
    // Pending even with no peer left, so that the wait which firewallHintShown measures goes on
    // after an attempt is given up.
    if (latest == server::RtcNoticeKind::givenUp) {
        return DataChannelState::pending;
    }
    // Nothing yet, a refusal (the peer asked for first may still be there),
    // or a channel closed after it was open.
    return peers > 0 && latest != server::RtcNoticeKind::closed ? DataChannelState::pending
                                                                 : DataChannelState::none;
}

// Needs calling repeatedly, since the pending time starts when this function first sees the state,
// not when the channel entered it.
void observeServerRun(FirewallHintClock& clock, std::uint64_t startCount, bool controllerConnected,
                      DataChannelState channel, std::int64_t nowMs) {
    // A new start count means a new server run: what was seen in the previous one is forgotten and
    // the delay counts from now.
    if (startCount != clock.run) {
        clock = FirewallHintClock{};
        clock.run = startCount;
        clock.runStartedMs = nowMs;
    }
    // Both flags stay set for the rest of the run, so a phone that connected once and left does
    // not bring the hint back.
    clock.controllerSeen = clock.controllerSeen || controllerConnected;
    clock.channelSeen = clock.channelSeen || channel == DataChannelState::open;
    // Only an unbroken wait counts: another state clears the start time, while repeated pending
    // observations keep the first one.
    if (channel != DataChannelState::pending) {
        clock.channelPendingSinceMs.reset();
    } else if (!clock.channelPendingSinceMs) {
        clock.channelPendingSinceMs = nowMs;
    }
}

bool firewallHintShown(const FirewallHintClock& clock, bool firewallBlocksUntilAllowed, bool running,
                       std::int64_t nowMs) {
    // Run 0 means that no start has been recorded, so runStartedMs can't be used yet.
    if (!firewallBlocksUntilAllowed || !running || clock.run == 0) {
        return false;
    }
    // Two separate reasons for the hint: no controller has appeared since the start, or one did
    // but its data channel has stayed pending too long without ever having opened in this run.
    const bool unreached = !clock.controllerSeen && nowMs - clock.runStartedMs >= kFirewallHintDelayMs;
    const bool channelBlocked = !clock.channelSeen && clock.channelPendingSinceMs &&
                                nowMs - *clock.channelPendingSinceMs >= kChannelHintDelayMs;
    return unreached || channelBlocked;
}

// Compares for equality, not order: the figures stay blank exactly as long as the last message is
// still the one noted at "Aplicar".
DiagnosticsFigures shownDiagnostics(const DiagnosticsFigures& live, std::optional<std::int64_t> lastPacketAtApply) {
    if (lastPacketAtApply && live.lastPacketMs == *lastPacketAtApply) {
        return {};
    }
    return live;
}

Layout layoutFor(float contentScale) {
    // NaN fails both comparisons; the bounds keep a broken monitor report sane.
    const float s = contentScale >= 0.5f && contentScale <= 8.0f ? contentScale : 1.0f;
    // Window sizes and the QR side have to be whole pixels; the other lengths stay fractional. At
    // scale 1.5 the QR side is 294 and the font size 19.5.
    const auto px = [s](float v) { return static_cast<int>(std::lround(v * s)); };
    Layout l;
    l.scale = s;
    l.windowWidth = px(kWindowWidth);
    l.windowHeight = px(kWindowHeight);
    l.fontSize = 13 * s;
    l.valueColumn = kValueColumn * s;
    l.logoHeight = kLogoHeight * s;
    l.portFieldWidth = kPortFieldWidth * s;
    l.axisValueColumn = kAxisValueColumn * s;
    l.axisBarColumn = kAxisBarColumn * s;
    l.qrMaxSide = px(196);
    l.codeFontSize = 40 * s;
    // The right column is half the content width less half the spacing: it
    // holds the QR image when the window is this wide. Height: padding, the
    // logo line and its separator, the image and a line of its caption.
    l.minWidth = 2 * l.qrMaxSide + px(2 * kWindowPaddingX + kItemSpacingX);
    l.minHeight = l.qrMaxSide + px(2 * kWindowPaddingY + kLogoHeight + 4 * kItemSpacingY + 13 + 1);
    return l;
}

PortNotice portNotice(std::uint16_t portInUse, std::uint16_t preferredPort) {
    if (portInUse != 0 && portInUse != preferredPort) {
        return {format("Porta %u estava ocupada; usando %u.", unsigned{preferredPort}, unsigned{portInUse}), true};
    }
    return {kPortHint, false};
}

// Zero takes the plural, as in "0 jogos". Fits only words that form it by adding an s.
const char* pluralSuffix(long long count) { return count == 1 ? "" : "s"; }

StatusRow serverStatusRow(bool running) {
    return running ? StatusRow{"Servidor", kGreen, "Online"} : StatusRow{"Servidor", kRed, "Offline"};
}

StatusRow controllerStatusRow(bool controllerActive) {
    return controllerActive ? StatusRow{"Controle", kGreen, "Conectado"}
                            : StatusRow{"Controle", kAmber, "Aguardando"};
}

StatusRow gameStatusRow(int games) {
    if (games == 0) {
        return {"Jogo", kLabelGrey, "Nenhum"};
    }
    return {"Jogo", kGreen, format("%d conectado%s", games, pluralSuffix(games))};
}

std::string rateText(float rateHz) { return format("%.0f Hz", static_cast<double>(rateHz)); }

// Time 0 means no message yet. Division rounds down: 2000 ms reads "há 2 s", 59999 ms "há 59 s"
// and 60000 ms "há 1 min". A message stamped slightly after nowMs gives a negative age and reads
// "agora mesmo".
std::string ageText(std::int64_t lastPacketMs, std::int64_t nowMs) {
    if (lastPacketMs == 0) {
        return "nenhum ainda";
    }
    const long long age = nowMs - lastPacketMs;
    if (age <= 1999) {
        return "agora mesmo";
    }
    if (age <= 59999) {
        return format("há %lld s", age / 1000);
    }
    return format("há %lld min", age / 60000);
}

std::string clientsText(int controllers, int games) {
    return format("%d controle%s · %d jogo%s", controllers, pluralSuffix(controllers), games, pluralSuffix(games));
}

namespace {

// The rows print this value and the colour functions compare it: 29.6 ms is shown as 30 and is
// therefore amber, not green.
long long wholeMs(float ms) { return std::llround(static_cast<double>(ms)); }

}  // namespace

Rgba roundTripColour(float ms) {
    const long long shown = wholeMs(ms);
    return shown < 30 ? kGreen : shown < 80 ? kAmber : kRed;
}

// The limits belong to the better colour here, unlike in roundTripColour: 150 is still green and
// 250 still amber.
Rgba gapColour(float ms) {
    const long long shown = wholeMs(ms);
    return shown <= 150 ? kGreen : shown <= 250 ? kAmber : kRed;
}

StatusRow latencyRow(int controllers, const server::LinkFigures& link) {
    if (controllers <= 0 || !link.rttMs) {
        return {"Latência", kLabelGrey, kNotMeasured};
    }
    // The maximum is never shown below the current value: 42 ms with a recorded maximum of 38
    // prints 42 for both, as does a missing maximum. The colour follows the current value alone.
    const float highest = std::max(*link.rttMs, link.rttMaxMs.value_or(*link.rttMs));
    return {"Latência", roundTripColour(*link.rttMs),
            format("%lld ms (máx. %lld ms)", wholeMs(*link.rttMs), wholeMs(highest))};
}

StatusRow gapRow(int controllers, const server::LinkFigures& link) {
    if (controllers <= 0 || !link.maxGapMs) {
        return {"Maior intervalo", kLabelGrey, kNotMeasured};
    }
    const unsigned stalls = link.stalls;
    return {"Maior intervalo", gapColour(*link.maxGapMs),
            format("%lld ms · %u travada%s", wholeMs(*link.maxGapMs), stalls, pluralSuffix(stalls))};
}

// Works in tenths of a percent, as lossRow prints: a share of 0.0104 is 10 tenths and green,
// 0.0106 is 11 and amber.
Rgba lossColour(float share) {
    const long long tenths = std::llround(static_cast<double>(share) * 1000.0);
    return tenths <= 10 ? kGreen : tenths <= 50 ? kAmber : kRed;
}

StatusRow lossRow(int controllers, const server::LinkFigures& link) {
    if (controllers <= 0 || !link.path) {
        return {"Perdidos", kLabelGrey, kNotMeasured};
    }
    const char* way = *link.path == server::LinkPath::dataChannel ? "canal de dados" : "WebSocket";
    // The path can be known before any loss is measured; the row then still names the way the
    // states travel.
    if (!link.lostShare) {
        return {"Perdidos", kLabelGrey, format("%s · %s", kNotMeasured, way)};
    }
    // Whole numbers on both sides of the comma give a decimal comma whatever the C locale: 0.0123
    // becomes 12 tenths and prints "1,2%".
    const long long tenths = std::llround(static_cast<double>(*link.lostShare) * 1000.0);
    return {"Perdidos", lossColour(*link.lostShare), format("%lld,%lld%% · %s", tenths / 10, tenths % 10, way)};
}

// Axes are numbered from 1, whereas buttonNumberText keeps the buttons' index from 0.
std::string axisLabel(std::size_t index) { return format("Eixo %zu", index + 1); }

std::string axisValueText(float value) { return format("%+.2f", static_cast<double>(value)); }

std::string buttonNumberText(int index) { return std::to_string(index); }

// Two such columns and the spacing between them fill the width: 412 with a spacing of 8 gives 202
// each.
float leftColumnWidth(float availableWidth, float itemSpacingX) {
    return availableWidth * 0.5f - 0.5f * itemSpacingX;
}

// The width follows from the image's proportions; a height of 0 would divide by zero, so it yields
// an empty size.
Vec2f logoDrawSize(int logoWidth, int logoHeight, float scale) {
    if (logoHeight <= 0) {
        return {0, 0};
    }
    const float h = kLogoHeight * scale;
    return {h * static_cast<float>(logoWidth) / static_cast<float>(logoHeight), h};
}

// An image wider than the space starts at the left edge instead of at a negative offset.
float qrCentringOffset(float availableWidth, int imageSide) {
    return std::max(0.0f, (availableWidth - static_cast<float>(imageSide)) * 0.5f);
}

float statusDotRadius(float fontSize) { return 0.25f * fontSize; }

// The fill runs from the centre towards the value: with a width of 200 from x = 0, 0.5 fills 100
// to 150 and -0.5 fills 50 to 100. At 0 it has no width.
AxisBar axisBarGeometry(Vec2f origin, float remaining, float lineHeight, float value, float scale) {
    // The minimum keeps the bar drawable when the space left is tiny or negative.
    const float w = std::max(remaining - 4.0f * scale, kAxisBarMinWidth * scale);
    const float h = lineHeight;
    const float v = std::clamp(value, -1.0f, 1.0f);
    const float cx = origin.x + w / 2;
    const float end = cx + v * w / 2;
    AxisBar bar;
    bar.background = {origin, {origin.x + w, origin.y + h}};
    // Ordered by min and max because a negative value ends left of the centre. The fill is inset
    // by one pixel at top and bottom.
    bar.fill = {{std::min(cx, end), origin.y + 1}, {std::max(cx, end), origin.y + h - 1}};
    bar.lineTop = {cx, origin.y};
    bar.lineBottom = {cx, origin.y + h};
    bar.size = {w, h};
    return bar;
}

// The pitch is a cell plus the gap after it. A line height of 17 at scale 1 gives cells of 21 and
// a pitch of 25.
ButtonGrid buttonGridGeometry(float lineHeightWithSpacing, float scale) {
    ButtonGrid grid;
    grid.cell = lineHeightWithSpacing + 4 * scale;
    grid.pitch = grid.cell + 4 * scale;
    grid.size = {kGridColumns * grid.pitch, kGridRows * grid.pitch};
    return grid;
}

// Fills row by row from index 0: the remainder picks the column and the quotient the row.
RectF buttonCellRect(const ButtonGrid& grid, Vec2f origin, int index) {
    const int column = index % kGridColumns;
    const int row = index / kGridColumns;
    const Vec2f min{origin.x + static_cast<float>(column) * grid.pitch, origin.y + static_cast<float>(row) * grid.pitch};
    return {min, {min.x + grid.cell, min.y + grid.cell}};
}

// The cell's width serves for both directions, so cells must be square, as buttonCellRect makes
// them. Text larger than the cell overhangs equally on both sides.
Vec2f centredTextPosition(const RectF& cell, Vec2f textSize) {
    const float c = cell.max.x - cell.min.x;
    return {cell.min.x + (c - textSize.x) / 2, cell.min.y + (c - textSize.y) / 2};
}

Rgba joystickStatusColour(const JoystickStatus& status) {
    using State = JoystickStatus::State;
    switch (status.state) {
        case State::on:
            return kGreen;
        case State::off:
        case State::waitingServer:
            return kLabelGrey;
        // Every state not named above is amber, including one added later.
        default:
            return kAmber;
    }
}

// The offer needs both a missing device and a named tool; an empty tool name suppresses it.
bool joystickSetUpOffered(const JoystickStatus& status) {
    return status.state == JoystickStatus::State::noDevice && !status.tool.empty();
}

}  // namespace rc::app
