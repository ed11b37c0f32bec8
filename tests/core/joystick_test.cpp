// The virtual joystick's pure parts: the mapping from the hub's state to axis
// and button values, the changes one report carries, the texts; and the hub
// feeding a typed listener. The device itself is tried in a real kernel
// (tests/vm).

#include "app/core/joystick.hpp"
#include "server/control_hub.hpp"
#include "tests/support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using rc::app::JoystickFrame;
using rc::app::JoystickStatus;
using rc::server::Clock;
using rc::server::ControlHub;
using rc::server::ControlState;
using rc::server::HubStats;
using Change = rc::app::platform::JoystickChange;
using Kind = rc::app::platform::JoystickChange::Kind;

namespace {

// The expectations below fit a full scale of 32767, used with both signs, so the range is
// symmetric around zero and full deflection has the same size in either direction.
constexpr std::int32_t kMax = rc::app::kJoystickAxisMax;

JoystickFrame frame(std::array<std::int32_t, 8> axes, std::uint32_t buttons) { return {axes, buttons}; }

// Goes through setButtonMask instead of writing button fields, so the tests name buttons by bit
// number and leave their storage to the hub's own code.
ControlState state(std::array<float, 8> axes, std::uint32_t mask) {
    ControlState s;
    s.axes = axes;
    rc::server::setButtonMask(s, mask);
    return s;
}

// joystickChanges returns a fixed store plus a count. Only the first count items belong to the
// report, so they alone are copied into a vector, where size, order and content can be compared in
// one step.
std::vector<Change> changes(const JoystickFrame& shown, const JoystickFrame& next) {
    const rc::app::JoystickChanges c = rc::app::joystickChanges(shown, next);
    return {c.items.begin(), c.items.begin() + static_cast<long>(c.count)};
}

}  // namespace

TEST(JoystickMapping, AxisValuesAreLinearRoundedAndClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int32_t out;
    } cases[] = {
        {-1.0f, -kMax}, {0.0f, 0},           {1.0f, kMax},       {0.5f, 16384},     {-0.5f, -16384},
        {0.25f, 8192},  {-0.7071f, -23170},  {0.0001f, 3},       {-0.0001f, -3},    {1.0f / kMax, 1},
        {1.5f, kMax},   {-2.0f, -kMax},      {inf, kMax},        {-inf, -kMax},     {std::nanf(""), 0},
        {-0.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rc::app::joystickAxisValue(c.in), c.out) << c.in;
    }
}

TEST(JoystickMapping, FramesFromStatesAndTheFailsafe) {
    // Centred sticks, the throttle (Z) a few steps inside its low end.
    constexpr std::int32_t low = -kMax + 8;
    const JoystickFrame failsafe = frame({0, 0, low, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(rc::app::joystickFailsafe(), failsafe);
    const struct {
        const char* what;
        ControlState in;
        bool present;
        JoystickFrame out;
    } cases[] = {
        {"the page's first frame: throttle down", state({0, 1, 0, 0, 0, 0, 0, 0}, 1056), true,
         frame({0, 0, -kMax, 0, 0, 0, 0, 0}, 1056)},
        {"every axis its own value", state({-1, 0.5f, 0.25f, -0.75f, 0.125f, -0.125f, 0.0625f, -0.0625f}, 0xFFFFFFFFu),
         true, frame({8192, 24575, -16384, -kMax, 4096, -4096, 2048, -2048}, 0xFFFFFFFFu)},
        {"full throttle, one button", state({0, -1, 0, 0, 0, 0, 0, 0}, 1u << 31), true,
         frame({0, 0, kMax, 0, 0, 0, 0, 0}, 1u << 31)},
        {"presence ended", state({0, 0, 0, 0, 0, 0, 0, 0}, 0), false, failsafe},
        {"the last state of a controller that is gone", state({0.3f, -1, 1, 1, 0, 0, 0, 0}, 33), false, failsafe},
        {"the page's release frame", ControlState{}, true, failsafe},
        {"half throttle with a mode is a real state", state({0, 0, 0, 0, 0, 0, 0, 0}, 32), true,
         frame({0, 0, 0, 0, 0, 0, 0, 0}, 32)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rc::app::joystickFrame(c.in, c.present), c.out) << c.what;
    }
}

TEST(JoystickMapping, EachPhoneAxisAloneLandsOnTheRadiosAxisAndDirection) {
    // Slots X, Y, Z, RX, RY, RZ, 7th, 8th. The page: right +1, screen-up -1,
    // throttle fully down +1. A radio: right and forward at the maximum, the
    // throttle down at the minimum.
    const struct {
        const char* what;
        std::size_t phone;
        std::size_t slot;
        int sign;  // the slot's value for the phone's +1
    } cases[] = {
        {"yaw (left stick across) on RX, right +", 0, 3, +1},
        {"throttle (left stick up and down) on Z, down -", 1, 2, -1},
        {"roll (right stick across) on X, right +", 2, 0, +1},
        {"pitch (right stick up and down) on Y, forward +", 3, 1, -1},
        {"axis 4 on RY", 4, 4, +1},
        {"axis 5 on RZ", 5, 5, +1},
        {"axis 6 on the seventh", 6, 6, +1},
        {"axis 7 on the eighth", 7, 7, +1},
    };
    const struct {
        float in;
        std::int32_t out;
    } values[] = {{-1.0f, -kMax}, {-0.5f, -16384}, {0.25f, 8192}, {1.0f, kMax}};
    for (const auto& c : cases) {
        for (const auto& v : values) {
            ControlState in;
            in.axes[c.phone] = v.in;
            if (c.phone != 1) {
                in.axes[1] = 1;  // the throttle at rest, as the page holds it
            }
            JoystickFrame out;
            out.axes[2] = c.phone == 1 ? 0 : -kMax;
            out.axes[c.slot] = c.sign * v.out;
            EXPECT_EQ(rc::app::joystickFrame(in, true), out) << c.what << " at " << v.in;
        }
    }
}

TEST(JoystickMapping, TheFailsafeThrottleStaysOffTheEndThroughSdlAndVJoyScaling) {
    // SDL on Linux: -32767..32767 onto -32768..32767, floor(x + 0.5); its
    // trigger rule takes <= -32767 as an end.
    const std::int32_t low = rc::app::joystickFailsafe().axes[rc::app::kJoystickThrottleSlot];
    const auto sdlLinux = [](std::int32_t v) {
        return static_cast<int>(std::floor((v + kMax) * (65535.0 / 65534.0) - 32768 + 0.5));
    };
    EXPECT_GT(sdlLinux(low), -32767);
    EXPECT_EQ(sdlLinux(-kMax), -32768);     // the end itself reads as the end
    EXPECT_EQ(sdlLinux(-kMax + 1), -32767); // and so does one step inside
    // vJoy's 0..32767 keeps half the margin, which SDL on Windows doubles
    // again onto -32768..32767.
    const std::int32_t vjoy = (low + kMax) / 2;
    EXPECT_GE(vjoy, 2);
    EXPECT_GT(static_cast<int>(std::floor(vjoy * (65535.0 / 32767.0) - 32768 + 0.5)), -32767);
    // Still the throttle's low end for any sim: well under 0.1 % of travel.
    EXPECT_LT(low + kMax, 65534 / 1000);
}

TEST(JoystickMapping, ChangesCarryOnlyWhatDiffersAxesFirstThenButtonsInBitOrder) {
    const JoystickFrame a = frame({1, 2, 3, 4, 5, 6, 7, 8}, 0b1010);
    EXPECT_TRUE(changes(a, a).empty());
    EXPECT_EQ(changes(a, frame({1, 2, 3, 4, 5, 6, 7, 9}, 0b1010)), (std::vector<Change>{{Kind::axis, 7, 9}}));
    // Axis 0 goes from 1 to 0, and the mask from 1010 to 0011. Bit 0 is newly set and bit 3 newly
    // cleared, so both are reported; bit 1 is set in both frames and stays out.
    EXPECT_EQ(changes(a, frame({0, 2, 3, 4, 5, 6, 7, 8}, 0b0011)),
              (std::vector<Change>{{Kind::axis, 0, 0}, {Kind::button, 0, 1}, {Kind::button, 3, 0}}));
    // Everything at once: 8 axes and 32 buttons in one report.
    const std::vector<Change> all = changes(frame({}, 0), frame({1, 1, 1, 1, 1, 1, 1, 1}, 0xFFFFFFFFu));
    // Stops the test on a wrong size, because the loop derives each expected change from its index
    // and a longer list would ask for buttons past 31.
    ASSERT_EQ(all.size(), 40u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Index 7 is the last axis, index 8 is button 0 and index 39 is button 31.
        EXPECT_EQ(all[i], (i < 8 ? Change{Kind::axis, static_cast<std::uint8_t>(i), 1}
                                 : Change{Kind::button, static_cast<std::uint8_t>(i - 8), 1}));
    }
}

TEST(JoystickMapping, VersionFromTheProgramsVersion) {
    const struct {
        const char* in;
        std::uint16_t out;
    } cases[] = {{"1.0", 0x0100}, {"2.13", 0x020d}, {"3", 0x0300}, {"1.2.3", 0x0102},
                 {"", 0},         {"x.1", 0},       {"256.0", 0},  {"1.300", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(rc::app::joystickVersion(c.in), c.out) << c.in;
    }
    const rc::app::platform::JoystickLayout layout = rc::app::joystickLayout();
    EXPECT_EQ(layout.name, "Flyvane RC");
    EXPECT_EQ(layout.axes, (std::vector<std::int32_t>{0, 0, -kMax + 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(layout.buttons, 32u);
    EXPECT_EQ(layout.pressed, 0u);
    EXPECT_EQ(layout.axisMin, -kMax);
    EXPECT_EQ(layout.axisMax, kMax);
}

// The names /api/status gives each state: the guide lists them, so they are
// fixed, and no two states share one.
TEST(JoystickStateName, OneFixedNamePerState) {
    using State = JoystickStatus::State;
    const std::pair<State, std::string> names[] = {
        {State::off, "off"},
        {State::waitingServer, "waitingServer"},
        {State::on, "on"},
        {State::unsupported, "unsupported"},
        {State::missing, "missing"},
        {State::permission, "permission"},
        {State::failed, "failed"},
        {State::notInstalled, "notInstalled"},
        {State::driverOff, "driverOff"},
        {State::noDevice, "noDevice"},
        {State::busy, "busy"},
        {State::lost, "lost"},
    };
    std::set<std::string> seen;
    for (const auto& [state, name] : names) {
        EXPECT_EQ(rc::app::joystickStateName(state), name);
        seen.insert(rc::app::joystickStateName(state));
    }
    EXPECT_EQ(seen.size(), std::size(names));
    EXPECT_STREQ(rc::app::joystickStateName(State::off), rc::server::HubStats{}.joystickState.load());
}

TEST(JoystickStatusText, NamesTheNodeOrTheReasonWithItsFix) {
    using State = JoystickStatus::State;
    constexpr auto uinput = rc::app::JoystickSystem::uinput;
    EXPECT_EQ(rc::app::joystickStatusText({State::on, "/dev/input/event7", 0}, uinput),
              "Joystick \"Flyvane RC\" ativo em /dev/input/event7.");
    const struct {
        JoystickStatus status;
        std::vector<std::string> says;
    } cases[] = {
        {{State::off, {}, 0}, {"Desligado"}},
        {{State::waitingServer, {}, 0}, {"servidor"}},
        {{State::missing, {}, 2}, {"/dev/uinput", "sudo modprobe uinput", "pacote"}},
        {{State::permission, {}, 13}, {"permissão", "/dev/uinput", "pacote", "regra"}},
        {{State::failed, {}, 5}, {"erro 5"}},
        {{State::unsupported, {}, 0}, {"não oferece"}},
    };
    for (const auto& c : cases) {
        const std::string text = rc::app::joystickStatusText(c.status, uinput);
        for (const std::string& part : c.says) {
            EXPECT_NE(text.find(part), std::string::npos) << text;
        }
    }
}

namespace {

// What a typed listener hears, in order.
struct RecordingSink final : rc::server::StateSink {
    struct Heard {
        ControlState state;
        bool present;
        friend bool operator==(const Heard&, const Heard&) = default;
    };
    std::vector<Heard> heard;
    // The state arrives by reference and is stored as a copy, so later changes in the hub cannot
    // alter what was recorded.
    void onControllerState(const ControlState& s, bool present) override { heard.push_back({s, present}); }
    // Hands over the record and leaves it empty, so each expectation covers just the calls since
    // the previous take.
    std::vector<Heard> take() { return std::exchange(heard, {}); }
};

// Encodes the state as a controller would send it, so the tests also pass through the hub's
// decoding.
std::string message(const ControlState& s) { return rc::server::encodeState(s); }

// The hub is built from stats, which therefore has to be declared first. Times are passed in as
// offsets from t0, so no test sleeps.
struct HubSink : ::testing::Test {
    HubStats stats;
    ControlHub hub{stats};
    rc::test::FakeConnection controller, other;
    RecordingSink sink;
    Clock::time_point t0 = Clock::now();
    // Fractions such as 0.5 and -0.25 are exact in binary, so a state can be compared for equality
    // after its trip through text.
    const ControlState a = state({0.5f, 1, 0, 0, 0, 0, 0, 0}, 1056);
    const ControlState b = state({-0.25f, 0, 0, 0, 0, 0, 0, 1}, 3);
};

using Heard = RecordingSink::Heard;

}  // namespace

TEST_F(HubSink, HearsTheCurrentStateAtOnceThenEveryAcceptedStateAndTheEndOfPresence) {
    hub.setStateSink(&sink);
    EXPECT_TRUE(stats.joystick.load());
    // Attaching reports at once even with no controller, so a listener never has to guess its
    // starting state.
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{ControlState{}, false}}));

    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, message(a), t0);
    hub.onControllerMessageAt(&controller, message(a), t0 + 10ms);  // a keep-alive is still a state
    hub.onControllerMessageAt(&controller, "not json", t0 + 20ms);  // dropped
    hub.onControllerMessageAt(&controller, message(b), t0 + 30ms);
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{a, true}, {a, true}, {b, true}}));

    // A newcomer's first message is not input: the driver keeps the state.
    hub.onControllerOpen(&other);
    hub.onControllerMessageAt(&other, message(a), t0 + 40ms);
    EXPECT_TRUE(sink.take().empty());

    // Silence: presence ends on the first tick past 800 ms.
    auto window = hub.beginRateWindow(t0);
    // The last accepted message came at t0 + 30ms. A tick exactly one timeout later still counts
    // as present; the limit has to be exceeded.
    hub.tick(t0 + 30ms + ControlHub::kPresenceTimeout, window);
    EXPECT_TRUE(sink.take().empty());
    hub.tick(t0 + 30ms + ControlHub::kPresenceTimeout + 100ms, window);
    // The end of presence carries a default state and not b, so the last input is not repeated as
    // if it were current.
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{ControlState{}, false}}));
}

TEST_F(HubSink, TheDriverClosingAndTheServerStoppingEndPresenceAtOnce) {
    hub.setStateSink(&sink);
    // Discards the report made on attaching, so the lists below hold only what the controllers
    // cause.
    sink.take();
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, message(a), t0);
    hub.onControllerClose(&controller);
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{a, true}, {ControlState{}, false}}));

    hub.onControllerOpen(&other);
    // With the former driver closed, the newcomer's first message is accepted as input, unlike
    // when another controller is still driving.
    hub.onControllerMessageAt(&other, message(b), t0 + 10ms);
    hub.reset();  // what stopping the server does
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{b, true}, {ControlState{}, false}}));
    hub.reset();  // nothing more once presence is off
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(HubSink, AListenerAttachedMidFlightStartsFromTheStateAndOneDetachedHearsNothing) {
    hub.onControllerOpen(&controller);
    hub.onControllerMessageAt(&controller, message(a), t0);
    hub.setStateSink(&sink);
    // One report with the current state, not a replay of earlier messages.
    EXPECT_EQ(sink.take(), (std::vector<Heard>{{a, true}}));
    hub.setStateSink(nullptr);
    EXPECT_FALSE(stats.joystick.load());
    // The hub goes on accepting messages and closes without a listener; they just reach no sink.
    hub.onControllerMessageAt(&controller, message(b), t0 + 10ms);
    hub.onControllerClose(&controller);
    EXPECT_TRUE(sink.take().empty());
}

// Here the kernel has no uinput (the build machines' have none): the mirror
// says why and stays out of the hub.
TEST(JoystickMirror, WithoutUinputSaysWhyAndStaysOutOfTheHub) {
    if (std::filesystem::exists("/dev/uinput") || rc::app::platform::joystickSystem() != rc::app::JoystickSystem::uinput) {
        GTEST_SKIP() << "this system has /dev/uinput, or its joystick is not a uinput device";
    }
    HubStats stats;
    ControlHub hub{stats};
    rc::app::JoystickMirror mirror(hub);
    EXPECT_FALSE(mirror.active());
    EXPECT_EQ(mirror.status().state, JoystickStatus::State::missing);
    EXPECT_FALSE(stats.joystick.load());
    EXPECT_STREQ(stats.joystickState.load(), "missing");  // /api/status says why
}

namespace {

// What a stand-in device was sent and what it shows; the test keeps it, the
// mirror owns the device.
struct DeviceRecord {
    JoystickFrame shows = rc::app::joystickFailsafe();
    std::size_t refuseNext = 0;  // reports to refuse from now on
    struct Report {
        std::chrono::steady_clock::time_point at;
        bool ok;
    };
    std::vector<Report> reports;
    std::optional<std::chrono::steady_clock::time_point> destroyedAt;
};

class FakeJoystick final : public rc::app::JoystickDevice {
public:
    explicit FakeJoystick(DeviceRecord& r) : record(r) {}

    JoystickStatus create(const rc::app::platform::JoystickLayout& layout) override {
        EXPECT_EQ(layout.axes, std::vector<std::int32_t>(record.shows.axes.begin(), record.shows.axes.end()));
        return {JoystickStatus::State::on, "fake 1", 0};
    }

    bool write(const Change* changes, std::size_t count) override {
        EXPECT_FALSE(record.destroyedAt.has_value());
        const bool ok = record.refuseNext == 0;
        record.reports.push_back({std::chrono::steady_clock::now(), ok});
        if (!ok) {
            --record.refuseNext;
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Change& c = changes[i];
            if (c.kind == Kind::axis) {
                record.shows.axes.at(c.index) = c.value;
            } else {
                const std::uint32_t bit = 1u << c.index;
                record.shows.buttons = c.value ? record.shows.buttons | bit : record.shows.buttons & ~bit;
            }
        }
        return true;
    }

    void destroy() override { record.destroyedAt = std::chrono::steady_clock::now(); }

private:
    DeviceRecord& record;
};

// A mirror on the stand-in, fed through the hub by one controller at
// explicit times 10 ms apart; presence never ends meanwhile.
struct MirrorOnFake : ::testing::Test {
    HubStats stats;
    ControlHub hub{stats};
    rc::test::FakeConnection controller;
    DeviceRecord device;
    std::vector<JoystickStatus::State> news;  // the status at each lost-or-back call (off: as it ends)
    std::optional<rc::app::JoystickMirror> mirror;
    Clock::time_point t0 = Clock::now();
    int sent = 0;

    void SetUp() override {
        mirror.emplace(hub, std::make_unique<FakeJoystick>(device),
                       [this] { news.push_back(mirror ? mirror->status().state : JoystickStatus::State::off); });
        ASSERT_TRUE(mirror->active());
        hub.onControllerOpen(&controller);
    }

    void send(const ControlState& s) {
        hub.onControllerMessageAt(&controller, rc::server::encodeState(s), t0 + sent++ * 10ms);
    }

    // A state of its own for each n.
    static ControlState nth(int n) { return state({0.01f * static_cast<float>(n), 1, 0, 0, 0, 0, 0, 0}, 1056); }
};

}  // namespace

// The device refuses a state: what it shows is still the old one, so the
// same state coming again unchanged is written again.
TEST_F(MirrorOnFake, ARefusedStateIsWrittenAgainWhenItComesAgainUnchanged) {
    const ControlState x = nth(1);
    device.refuseNext = 1;
    send(x);
    ASSERT_EQ(device.reports.size(), 1u);
    EXPECT_NE(device.shows, rc::app::joystickFrame(x, true));
    send(x);
    ASSERT_EQ(device.reports.size(), 2u);
    EXPECT_TRUE(device.reports.back().ok);
    EXPECT_EQ(device.shows, rc::app::joystickFrame(x, true));
    send(x);  // now shown: nothing to write
    EXPECT_EQ(device.reports.size(), 2u);
}

// A loss of one to three states well under a second is news twice: once as
// the device stops taking reports, once as it takes them again; the good
// writes around it are no news.
TEST_F(MirrorOnFake, ALossOfAFewStatesIsNewsOnceLostAndOnceBack) {
    using State = JoystickStatus::State;
    for (std::size_t refused : {1u, 2u, 3u}) {
        news.clear();
        for (int i = 0; i < 3; ++i) {
            send(nth(sent));
        }
        EXPECT_TRUE(news.empty()) << refused;
        device.refuseNext = refused;
        for (std::size_t i = 0; i < refused; ++i) {
            send(nth(sent));
            EXPECT_EQ(mirror->status().state, State::lost) << refused;
        }
        for (int i = 0; i < 4; ++i) {
            send(nth(sent));
            EXPECT_EQ(mirror->status().state, State::on) << refused;
        }
        EXPECT_EQ(news, (std::vector<State>{State::lost, State::on})) << refused << " refused";
    }
    EXPECT_LT(sent * 10ms, 1s);
}

// After a move the failsafe goes out, and the device stays that long before
// it is removed, so that readers at their frame rate see it.
TEST_F(MirrorOnFake, AfterAMoveTheFailsafeHoldsBeforeTheDeviceGoes) {
    send(nth(5));
    ASSERT_EQ(device.reports.size(), 1u);
    mirror.reset();
    ASSERT_EQ(device.reports.size(), 2u);
    EXPECT_EQ(device.shows, rc::app::joystickFailsafe());
    ASSERT_TRUE(device.destroyedAt.has_value());
    EXPECT_GE(*device.destroyedAt - device.reports.back().at, rc::app::kJoystickFailsafeHold);
}

// At the failsafe already: nothing more to send before the device goes.
TEST_F(MirrorOnFake, AtTheFailsafeTheDeviceGoesWithoutAnotherReport) {
    send(nth(5));
    hub.onControllerClose(&controller);
    ASSERT_EQ(device.reports.size(), 2u);
    EXPECT_EQ(device.shows, rc::app::joystickFailsafe());
    mirror.reset();
    EXPECT_EQ(device.reports.size(), 2u);
    EXPECT_TRUE(device.destroyedAt.has_value());
}
