// The Windows joystick's pure parts: the report UpdateVJD takes, the scaling
// into the range the DLL reports, the choice of device, where the DLL and
// its tool are, and the lines that say what to do. The back end itself runs
// under Wine against a fake DLL (tests/windows).

#include "app/core/joystick.hpp"
#include "app/platform/vjoy.hpp"
#include "server/control_hub.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace vjoy = rc::app::platform::vjoy;
using rc::app::JoystickStatus;
using rc::app::JoystickSystem;
using rc::app::kJoystickAxisMax;
using rc::app::platform::JoystickChange;
using rc::app::platform::JoystickError;
using Kind = JoystickChange::Kind;
using State = JoystickStatus::State;

namespace {

// Plain data goes through the `vjoy` functions here and the results are compared with tables or
// literal bytes, so nothing but the last test needs a joystick system. The order follows a value's
// path: an axis is scaled, changes are written into a report, a device is picked, then the DLL
// path and the status texts are checked. The tests share no state, only the helpers below. The
// last test builds a real mirror on a hub and skips itself where the system's joystick is of
// another kind.
constexpr vjoy::AxisRange kDeclared{0, 32767};

// Gives every axis the same range, since `applyChanges` takes one range per slot; a test that
// doesn't care about ranges gets 0...32767.
std::array<vjoy::AxisRange, vjoy::kAxes> ranges(vjoy::AxisRange r = kDeclared) {
    std::array<vjoy::AxisRange, vjoy::kAxes> out;
    out.fill(r);
    return out;
}

// Reads by byte offset instead of by member, so a field that moved within the struct is noticed.
// The copy avoids an unaligned or wrongly typed read; `offset` + 4 must stay within the report.
std::int32_t at(const vjoy::Report& report, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&report) + offset, sizeof v);
    return v;
}

}  // namespace

// Two rules meet here: halves round up, and an input short of its own end must not land on the
// range's end. One step below the maximum gives 65533 / 2 = 32766.5, which would round to 32767,
// yet 32766 is expected. A range of 0...1 has no value between its ends, so there rounding alone
// decides.
TEST(VJoyReport, ScalingIsLinearRoundedWithOnlyTheEndsOnTheEnds) {
    const struct {
        std::int32_t in;
        vjoy::AxisRange range;
        std::int32_t out;
    } cases[] = {
        {-kJoystickAxisMax, kDeclared, 0},
        {kJoystickAxisMax, kDeclared, 32767},
        {0, kDeclared, 16384},  // 16383.5, rounded up
        {16384, kDeclared, 24576},  // 24575.5
        {-16384, kDeclared, 8192},
        {-kJoystickAxisMax + 1, kDeclared, 1},  // 0.5 rounds to 1: inside
        {-kJoystickAxisMax + 4, kDeclared, 2},
        {kJoystickAxisMax - 1, kDeclared, 32766},
        {-40000, kDeclared, 0},  // beyond: clamped
        {40000, kDeclared, 32767},
        {0, {-100, 100}, 0},
        {-kJoystickAxisMax + 1, {-100, 100}, -99},  // would round onto -100
        {kJoystickAxisMax - 1, {-100, 100}, 99},
        {kJoystickAxisMax / 2, {1, 65535}, 49151},  // 1 + 49150
        {0, {0, 1}, 1},  // no room inside: plain rounding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vjoy::scaleAxis(c.in, kJoystickAxisMax, c.range), c.out)
            << c.in << " into " << c.range.min << "..." << c.range.max;
    }
}

// The failsafe's throttle sits inside the minimum on the device too, or a
// reader taking a resting axis for a trigger would swallow its first move.
TEST(VJoyReport, FailsafeStaysInsideTheRangeAndSticksCentred) {
    const rc::app::JoystickFrame failsafe = rc::app::joystickFailsafe();
    vjoy::Report report;
    // The three ranges differ in sign and width: in a narrow one such as 0...1000 many inputs
    // share one output, so a value near an end is more easily rounded onto it.
    for (const vjoy::AxisRange range : {kDeclared, vjoy::AxisRange{-32768, 32767}, vjoy::AxisRange{0, 1000}}) {
        for (std::size_t i = 0; i < vjoy::kAxes; ++i) {
            const std::int32_t v = vjoy::scaleAxis(failsafe.axes[i], kJoystickAxisMax, range);
            if (failsafe.axes[i] == -kJoystickAxisMax || failsafe.axes[i] == kJoystickAxisMax) {
                continue;  // a true end stays an end
            }
            // Both bounds are strict: equality would mean that an axis resting just inside its end
            // was reported as being at the end.
            EXPECT_GT(v, range.min) << "slot " << i;
            EXPECT_LT(v, range.max) << "slot " << i;
        }
    }
    EXPECT_EQ(failsafe.buttons, 0u);
}

TEST(VJoyReport, OffsetsAreThoseOfBothVersions) {
    EXPECT_EQ(sizeof(vjoy::Report), vjoy::kReportSizeV3);
    EXPECT_EQ(offsetof(vjoy::Report, axes), 16u);
    EXPECT_EQ(offsetof(vjoy::Report, buttons), 76u);
    // The older size may not exceed the struct, so one buffer can hold the report of either
    // version.
    EXPECT_LE(vjoy::kReportSizeV2, sizeof(vjoy::Report));
}

// Slot i lands at 16 + 4i, button i at bit i of lButtons (vJoy's button
// i + 1); nothing else in the buffer moves.
TEST(VJoyReport, ChangesLandAtTheirOffsets) {
    vjoy::Report report;
    const auto r = ranges();
    std::array<JoystickChange, 8> axes{};
    for (std::uint8_t i = 0; i < 8; ++i) {
        // Steps of 8192 from the minimum scale to exact multiples of 4096 (slot 1 gives 4096, slot
        // 7 gives 28672), so two swapped slots would show.
        axes[i] = {Kind::axis, i, -kJoystickAxisMax + i * 8192};
    }
    ASSERT_TRUE(vjoy::applyChanges(report, axes.data(), axes.size(), kJoystickAxisMax, r));
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(at(report, 16 + 4 * i), vjoy::scaleAxis(-kJoystickAxisMax + static_cast<int>(i) * 8192,
                                                          kJoystickAxisMax, kDeclared))
            << i;
    }
    const JoystickChange buttons[] = {{Kind::button, 0, 1}, {Kind::button, 5, 1}, {Kind::button, 31, 1}};
    ASSERT_TRUE(vjoy::applyChanges(report, buttons, 3, kJoystickAxisMax, r));
    // Bits 0, 5 and 31 make 0x1 + 0x20 + 0x80000000. The cast to unsigned is needed because bit 31
    // makes the value negative as read by `at`.
    EXPECT_EQ(static_cast<std::uint32_t>(at(report, 76)), 0x80000021u);
    const JoystickChange release{Kind::button, 5, 0};
    // The same report is used again: a change touches its own bit only, so releasing button 5
    // takes away 0x20 and leaves the other two held.
    ASSERT_TRUE(vjoy::applyChanges(report, &release, 1, kJoystickAxisMax, r));
    EXPECT_EQ(static_cast<std::uint32_t>(at(report, 76)), 0x80000001u);

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&report);
    for (std::size_t offset = 0; offset < sizeof report; ++offset) {
        // Skips the eight axes (16 to 47) and the button word (76 to 79); the bytes between and
        // around them must still be zero as in a new report.
        if ((offset >= 16 && offset < 48) || (offset >= 76 && offset < 80)) {
            continue;
        }
        EXPECT_EQ(bytes[offset], 0) << offset;
    }
    // The first index past each end: slots run from 0 to 7 and buttons from 0 to 31, and anything
    // beyond is refused with false.
    const JoystickChange bad[] = {{Kind::axis, 8, 0}, {Kind::button, 32, 1}};
    EXPECT_FALSE(vjoy::applyChanges(report, &bad[0], 1, kJoystickAxisMax, r));
    EXPECT_FALSE(vjoy::applyChanges(report, &bad[1], 1, kJoystickAxisMax, r));
}

TEST(VJoyDevice, TheFirstThatFitsAndIsFreeOrOursIsTaken) {
    using S = vjoy::DeviceStatus;
    // The smallest device that fits: all eight axis bits set and 32 buttons. Clearing one bit
    // (0x7f) or having fewer buttons rules a device out, while more buttons do no harm.
    const vjoy::DeviceInfo fits{S::free, 0xff, 32};
    const struct {
        const char* what;
        // Index i stands for device i + 1, which leaves id 0 to mean none. Entries a row leaves
        // out are default ones and must never be chosen, as the empty row checks.
        std::array<vjoy::DeviceInfo, 16> devices;
        unsigned id;
        JoystickError error;
    } cases[] = {
        {"none", {}, 0, JoystickError::noDevice},
        {"device 1 fits", {fits}, 1, JoystickError::none},
        {"vJoy's default: 8 buttons", {vjoy::DeviceInfo{S::free, 0xff, 8}}, 0, JoystickError::noDevice},
        {"an axis missing", {vjoy::DeviceInfo{S::free, 0x7f, 32}}, 0, JoystickError::noDevice},
        {"more buttons do", {vjoy::DeviceInfo{S::free, 0xff, 128}}, 1, JoystickError::none},
        {"ours already", {vjoy::DeviceInfo{S::own, 0xff, 32}}, 1, JoystickError::none},
        {"busy", {vjoy::DeviceInfo{S::busy, 0xff, 32}}, 1, JoystickError::busy},
        {"busy, then free", {vjoy::DeviceInfo{S::busy, 0xff, 32}, fits}, 2, JoystickError::none},
        {"1 and 2 fit, both busy: the first is named",
         {vjoy::DeviceInfo{S::busy, 0xff, 32}, vjoy::DeviceInfo{S::busy, 0xff, 32}}, 1, JoystickError::busy},
        {"small, busy, then busy: the first that fits",
         {vjoy::DeviceInfo{S::busy, 0xff, 8}, vjoy::DeviceInfo{S::busy, 0xff, 32}, vjoy::DeviceInfo{S::busy, 0xff, 64}},
         2, JoystickError::busy},
        {"small, then fits", {vjoy::DeviceInfo{S::free, 0xff, 8}, vjoy::DeviceInfo{}, fits}, 3, JoystickError::none},
        {"unknown is passed", {vjoy::DeviceInfo{S::unknown, 0xff, 32}}, 0, JoystickError::noDevice},
    };
    for (const auto& c : cases) {
        // A usable device wins over a busy one before it. Only when none is usable does the first
        // busy one that fits come back, with its id, so that the message can name it.
        const vjoy::DeviceChoice choice = vjoy::chooseDevice(c.devices);
        EXPECT_EQ(choice.id, c.id) << c.what;
        EXPECT_EQ(choice.error, c.error) << c.what;
    }
    // With only the last entry filled, the search has to reach the end of the array, and index 15
    // must come out as id 16.
    std::array<vjoy::DeviceInfo, 16> last{};
    last[15] = fits;
    EXPECT_EQ(vjoy::chooseDevice(last).id, 16u);
}

TEST(VJoyDll, TheRegistryValueNamesTheFolderOrTheFile) {
    const struct {
        // The value may end in no separator, one or several, or already name the DLL in any letter
        // case, in which case its spelling is kept. One row passes a length of 9 so that the
        // closing null counts as part of the string; it has to be dropped before the file name is
        // added. An empty value stays empty rather than becoming a bare file name.
        std::wstring value;
        std::wstring dll;
    } cases[] = {
        {L"C:\\Program Files\\vJoy\\x64\\", L"C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll"},
        {L"C:\\Program Files\\vJoy\\x64", L"C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll"},
        {L"C:\\Program Files\\vJoy\\x64\\\\", L"C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll"},
        {L"D:\\vJoy\\x64\\vJoyInterface.dll", L"D:\\vJoy\\x64\\vJoyInterface.dll"},
        {L"D:\\vJoy\\x64\\VJOYINTERFACE.DLL", L"D:\\vJoy\\x64\\VJOYINTERFACE.DLL"},
        {std::wstring(L"E:\\v\\x64\0", 9), L"E:\\v\\x64\\vJoyInterface.dll"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vjoy::dllFromLocation(c.value), c.dll);
    }
    EXPECT_EQ(vjoy::besideFile(L"C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll", vjoy::kConfigToolName),
              L"C:\\Program Files\\vJoy\\x64\\vJoyConfig.exe");
    EXPECT_EQ(vjoy::deviceName(1), "vJoy 1");
}

// Each reason names its fix; the set-up command carries the real path.
TEST(VJoyStatus, EveryReasonSaysWhatToDo) {
    const std::string tool = "C:\\Program Files\\vJoy\\x64\\vJoyConfig.exe";
    const auto text = [&](State state, std::string node = {}) {
        JoystickStatus status;
        status.state = state;
        status.node = std::move(node);
        status.tool = tool;
        return rc::app::joystickStatusText(status, JoystickSystem::vjoy);
    };
    EXPECT_EQ(text(State::on, "vJoy 1"), "Joystick ativo em vJoy 1 (\"vJoy Device\").");
    EXPECT_NE(text(State::notInstalled).find("2.2.2.0"), std::string::npos);
    EXPECT_NE(text(State::notInstalled).find("Windows 10 e 11"), std::string::npos);
    EXPECT_NE(text(State::driverOff).find("desativado"), std::string::npos);
    // The path is quoted because it contains spaces. The axes and buttons asked for, eight and 32,
    // are just what `chooseDevice` requires, so the two must change together.
    const std::string command = "\"" + tool + "\" 1 -f -a x y z rx ry rz sl0 sl1 -b 32";
    EXPECT_EQ(rc::app::vjoySetUpCommand(tool), command);
    const std::string noDevice = text(State::noDevice);
    // The command has to be the very end of the text, with nothing after it to be copied along. A
    // text shorter than the command would make `substr` throw, which also fails the test.
    EXPECT_EQ(noDevice.substr(noDevice.size() - command.size()), command);
    EXPECT_NE(noDevice.find("8 eixos e 32 botões"), std::string::npos);
    EXPECT_NE(text(State::busy, "vJoy 3").find("o vJoy 3 está em uso por outro programa"), std::string::npos);
    EXPECT_NE(text(State::lost, "vJoy 1").find("O vJoy 1 deixou de responder"), std::string::npos);
    EXPECT_NE(text(State::lost, "vJoy 1").find("continua ligado"), std::string::npos);
    JoystickStatus failed{State::failed, {}, 127};
    EXPECT_NE(rc::app::joystickStatusText(failed, JoystickSystem::vjoy).find("erro 127 do Windows"), std::string::npos);
    // The last field marks the version mismatch; the state is still `on`, so the warning has to
    // appear for a joystick that works.
    JoystickStatus mismatch{State::on, "vJoy 2", 0, tool, true};
    EXPECT_NE(rc::app::joystickStatusText(mismatch, JoystickSystem::vjoy).find("versões diferentes"),
              std::string::npos);
    // Every line differs from the others, and none is the Linux one.
    const State states[] = {State::off,       State::on,       State::notInstalled, State::driverOff,
                            State::noDevice,  State::busy,     State::lost,         State::failed};
    // The node is the same on both sides, so any difference between two texts comes from the state
    // alone.
    for (const State a : states) {
        for (const State b : states) {
            if (a != b) {
                EXPECT_NE(text(a, "vJoy 1"), text(b, "vJoy 1"));
            }
        }
        JoystickStatus linux;
        linux.state = a;
        linux.node = "vJoy 1";
        EXPECT_NE(text(a, "vJoy 1"), rc::app::joystickStatusText(linux, JoystickSystem::uinput));
    }
}

// Under Wine (the Windows build's tests) the prefix has no vJoy: the mirror
// says so and stays out of the hub. The back end against a fake vJoy runs
// in tests/windows.
TEST(VJoyMirror, WithoutVJoySaysWhyAndStaysOutOfTheHub) {
    if (rc::app::platform::joystickSystem() != JoystickSystem::vjoy) {
        GTEST_SKIP() << "this system's joystick is not a vJoy device";
    }
    rc::server::HubStats stats;
    rc::server::ControlHub hub{stats};
    // Declared after the hub and the stats, so it is destroyed before them. No call follows before
    // the checks: the constructor alone must have settled the state.
    rc::app::JoystickMirror mirror(hub);
    EXPECT_FALSE(mirror.active());
    EXPECT_EQ(mirror.status().state, State::notInstalled);
    EXPECT_FALSE(stats.joystick.load());
    // The stats given to the hub must carry the mirror's reason as well, not just the mirror's own
    // status.
    EXPECT_STREQ(stats.joystickState.load(), "notInstalled");
}
