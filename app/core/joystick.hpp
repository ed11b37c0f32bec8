#pragma once
// The virtual joystick that mirrors the hub's state for every program that
// reads the system's joysticks (simulators, Proton, SDL, joydev): the pure
// mapping from the controller state to axis and button values, the mirror
// that feeds the platform's device from the hub, and the status line both
// front ends show.

#include "app/platform/platform.hpp"
#include "server/control_hub.hpp"
#include "server/protocol.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rc::app {

inline constexpr const char* kJoystickName = "Flyvane RC";
// Ids of our own choosing; the bus is virtual, so they name no USB product.
inline constexpr std::uint16_t kJoystickVendor = 0xf1a0;
inline constexpr std::uint16_t kJoystickProduct = 0x0001;
// Each axis from -kJoystickAxisMax to +kJoystickAxisMax, linear in -1...+1;
// no fuzz and no flat: simulators apply their own dead band and rates.
inline constexpr std::int32_t kJoystickAxisMax = 32767;
// The page's throttle: axis 1, +1 with the stick fully down.
inline constexpr std::size_t kThrottleAxis = 1;

// The device is laid out as a radio in its USB joystick mode: its first four
// channels in AETR order (aileron, elevator, throttle, rudder) on X, Y, Z and
// RX, the throttle low at the minimum, the sticks' forward and right at the
// maximum. Slot i of a frame is the device's axis i: X, Y, Z, RX, RY, RZ,
// then the two the systems add (Linux throttle and rudder, vJoy's sliders).
// The games' state keeps its own indices; only the joystick is laid out so.
struct JoystickAxisSource {
    std::size_t phoneAxis;  // index in the controller state
    bool inverted;          // the page's screen-up is -1; a radio's forward is +
};
inline constexpr std::array<JoystickAxisSource, server::kAxisCount> kJoystickAxes{{
    {2, false},  // X: roll, right +
    {3, true},   // Y: pitch, forward +
    {1, true},   // Z: throttle, the page's +1 (fully down) at the minimum
    {0, false},  // RX: yaw, right +
    {4, false},
    {5, false},
    {6, false},
    {7, false},
}};
inline constexpr std::size_t kJoystickThrottleSlot = 2;

// The failsafe's throttle, a few steps inside the minimum. SDL (native, and
// under Wine its winebus.sys) takes an axis first seen at an end of its range
// whose next value lands near the centre for a trigger's rest and drops that
// move: a sim opened at the failsafe would keep the throttle down when the
// phone came back with its latched throttle at half. SDL maps -32767..32767
// onto -32768..32767, so one step inside still reads as the end; vJoy's
// 0..32767 halves the margin. Eight steps stay clear of both, and are far
// below any sim's dead band.
inline constexpr std::int32_t kJoystickFailsafeThrottle = -kJoystickAxisMax + 8;

// The device's version from the program's: major in the high byte, minor in
// the low one ("1.0" is 0x0100); 0 for what is not a version.
std::uint16_t joystickVersion(std::string_view programVersion);

// What the device shows: the eight axes and the button bits in order.
struct JoystickFrame {
    std::array<std::int32_t, server::kAxisCount> axes{};
    std::uint32_t buttons = 0;
    friend bool operator==(const JoystickFrame&, const JoystickFrame&) = default;
};

// One axis: -1...+1 to -32767...+32767, rounded to the nearest; beyond the
// range clamped, not a number centred.
std::int32_t joystickAxisValue(float value);

// What a radio does when the link is lost: sticks centred, the throttle at
// its low end (just inside it, see above), every button released.
JoystickFrame joystickFailsafe();

// The frame for a state from the hub. Without presence, and for the neutral
// state (what games get as presence ends, and the release a page sends when
// it goes to the background), the failsafe: the joystick never holds the
// sticks of a controller that is gone.
JoystickFrame joystickFrame(const server::ControlState& state, bool present);

// The changes from `shown` to `next`: axes, then buttons, each in index
// order; only the values that differ.
struct JoystickChanges {
    std::array<platform::JoystickChange, server::kAxisCount + server::kButtonCount> items{};
    std::size_t count = 0;
};
JoystickChanges joystickChanges(const JoystickFrame& shown, const JoystickFrame& next);

// The systems the texts speak of: a uinput device (Linux), a vJoy device
// (Windows); the platform layer says which one this is.
using JoystickSystem = platform::JoystickSystem;

// What the joystick line of either front end says.
struct JoystickStatus {
    enum class State {
        off,            // switched off
        waitingServer,  // on, but no server runs
        on,             // the device exists
        unsupported,    // this system has no virtual joysticks
        missing,        // no /dev/uinput
        permission,     // /dev/uinput is not the user's
        failed,         // any other failure, with the system's error number
        notInstalled,   // no vJoy
        driverOff,      // vJoy's driver is disabled
        noDevice,       // no vJoy device with 8 axes and 32 buttons
        busy,           // the vJoy device is another program's
        lost,           // the device stopped taking reports; the next state tries again
    };
    State state = State::off;
    std::string node;     // with `on`, `busy`, `lost`: "/dev/input/event5", "vJoy 1" (may be empty)
    int errorNumber = 0;  // with `failed`
    std::string tool{};   // with vJoy: the path of vJoyConfig.exe
    bool mismatch = false;  // with `on`: vJoy's DLL and driver are of different versions
    friend bool operator==(const JoystickStatus&, const JoystickStatus&) = default;
};

// The state's name in /api/status: "on", "lost", or why the joystick is off
// ("off" when switched off, "missing", "busy"...), the enumerator's own.
const char* joystickStateName(JoystickStatus::State state);

// One line under the switch, and after the relay's banner.
std::string joystickStatusText(const JoystickStatus& status, JoystickSystem system = platform::joystickSystem());

// The command that sets vJoy's device 1 up for the joystick, with the tool's
// path quoted: the fix of `noDevice`.
std::string vjoySetUpCommand(const std::string& tool);

// The device's description for the platform layer, at the failsafe, with
// this program's version.
platform::JoystickLayout joystickLayout();

// How long a device that had to go back to the failsafe stays after it, so
// that programs reading it at their frame rate see the failsafe before the
// device is gone (the kernel drops what is unread when a device goes).
inline constexpr std::chrono::milliseconds kJoystickFailsafeHold{100};

// What the mirror feeds: the system's virtual joystick, or a stand-in that
// records what it is sent.
class JoystickDevice {
public:
    virtual ~JoystickDevice() = default;
    // Makes the device at the layout's start values; `on` with its node, or
    // the reason it could not be made.
    virtual JoystickStatus create(const platform::JoystickLayout& layout) = 0;
    // The changes as one report; false when it did not go out.
    virtual bool write(const platform::JoystickChange* changes, std::size_t count) = 0;
    // Removes the device from the system.
    virtual void destroy() = 0;
};

// This system's device (platform::VirtualJoystick).
std::unique_ptr<JoystickDevice> systemJoystick();

// The device while it exists, fed by the hub as a typed listener. Made by a
// front end while the joystick is on and a server runs; destroying it
// detaches it from the hub, leaves the failsafe and removes the device.
class JoystickMirror final : public server::StateSink {
public:
    // Creates the device and, when that works, attaches to `hub`. status()
    // says how it went, and the hub's joystick state follows it ("off" once
    // a mirror that attached is gone). `onLostOrBack`, if given, is called
    // (hub mutex held, so it must be quick) each time the device stops
    // taking reports or takes them again: a loss may last a few states only.
    explicit JoystickMirror(server::ControlHub& hub, std::function<void()> onLostOrBack = {});
    JoystickMirror(server::ControlHub& hub, std::unique_ptr<JoystickDevice> device,
                   std::function<void()> onLostOrBack = {});
    ~JoystickMirror();
    JoystickMirror(const JoystickMirror&) = delete;
    JoystickMirror& operator=(const JoystickMirror&) = delete;

    // May be read on any thread while the hub feeds the device.
    JoystickStatus status() const;
    bool active() const { return current.state == JoystickStatus::State::on; }

    // Hub mutex held: the new frame's changes in one report, nothing when
    // nothing changed.
    void onControllerState(const server::ControlState& state, bool present) override;

private:
    server::ControlHub& hub;
    std::unique_ptr<JoystickDevice> device;
    JoystickFrame shown;  // what the device shows
    JoystickStatus current;
    std::atomic<bool> lost{false};  // the last report did not go out
    std::function<void()> lostOrBack;
};

}  // namespace rc::app
