#pragma once
// What the Windows joystick needs of vJoy that is not a system call: the
// report UpdateVJD takes, the scaling into the device's range, the choice of
// device from what the DLL reports, and where the DLL and its tools are.
// Built on every system so the ordinary unit tests cover it.

#include "app/platform/platform.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rc::app::platform::vjoy {

// Devices 1...16; each axis slot i is the HID usage 0x30 + i (X, Y, Z, RX,
// RY, RZ, SL0, SL1).
inline constexpr unsigned kDeviceCount = 16;
inline constexpr unsigned kAxisUsage = 0x30;
inline constexpr std::size_t kAxes = kMaxJoystickAxes;
inline constexpr int kButtonsNeeded = 32;
// The buttons one report carries: the bits of lButtons.
inline constexpr std::size_t kReportButtons = 32;

// The uninstall key vJoy's installer writes; its value DllX64Location names
// the folder of the 64-bit DLL.
inline constexpr const wchar_t* kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{8E31F76F-74C3-47F1-9550-E041EEDC5FBB}_is1";
inline constexpr const wchar_t* kDllLocationValue = L"DllX64Location";
inline constexpr const wchar_t* kDllName = L"vJoyInterface.dll";
inline constexpr const wchar_t* kConfigToolName = L"vJoyConfig.exe";

// The arguments that give device 1 what the joystick needs.
inline constexpr const char* kSetUpArguments = "1 -f -a x y z rx ry rz sl0 sl1 -b 32";

// JOYSTICK_POSITION_V3 as far as it is used, zero elsewhere. 2.1.x reads the
// first 108 bytes (JOYSTICK_POSITION_V2), 2.2.x all 124 and refuses less; the
// fields used sit at the same offsets in both.
struct Report {
    std::uint8_t device = 0;  // filled in by the DLL
    std::uint8_t padding[3] = {};
    std::int32_t throttle = 0, rudder = 0, aileron = 0;
    std::int32_t axes[8] = {};  // wAxisX ... wDial: X, Y, Z, RX, RY, RZ, slider, dial
    std::int32_t wheel = 0;
    std::int32_t vectors[6] = {};
    std::int32_t buttons = 0;  // lButtons: bit 0 is button 1
    std::uint32_t hats[4] = {};
    std::int32_t moreButtons[3] = {};
    std::int32_t v3Extra[4] = {};  // accelerator, brake, clutch, steering (2.2.x)
};
inline constexpr std::size_t kReportSizeV2 = 108;
inline constexpr std::size_t kReportSizeV3 = 124;
static_assert(offsetof(Report, axes) == 16);
static_assert(offsetof(Report, axes) + 7 * sizeof(std::int32_t) == 44);  // wDial
static_assert(offsetof(Report, buttons) == 76);
static_assert(offsetof(Report, v3Extra) == kReportSizeV2);
static_assert(sizeof(Report) == kReportSizeV3);

// GetVJDStatus's answers.
enum class DeviceStatus : int { own = 0, free = 1, busy = 2, missing = 3, unknown = 4 };

// What the DLL says of one device.
struct DeviceInfo {
    DeviceStatus status = DeviceStatus::missing;
    std::uint8_t axes = 0;  // bit i: usage 0x30 + i exists
    int buttons = 0;
};

// The first device that exists, is free or ours, and has all 8 axes and at
// least 32 buttons. Otherwise the reason: `busy` (a device that would do is
// another program's, named by `id`) or `noDevice`.
struct DeviceChoice {
    unsigned id = 0;  // 1...16
    JoystickError error = JoystickError::none;
};
DeviceChoice chooseDevice(std::span<const DeviceInfo> devices);

// One axis range the DLL reports.
struct AxisRange {
    std::int32_t min = 0;
    std::int32_t max = 32767;
};

// `value` in -from...+from to the range, linear and rounded. Only the ends
// land on the ends: a value inside stays inside where the range has room
// (the failsafe's throttle sits a step inside so SDL's trigger rule never
// takes it for a resting trigger).
std::int32_t scaleAxis(std::int32_t value, std::int32_t from, AxisRange range);

// Puts the changes into the report: axis slot i at the i-th axis, scaled
// from -from...+from; button i at bit i. False for an index out of range.
bool applyChanges(Report& report, const JoystickChange* changes, std::size_t count, std::int32_t from,
                  std::span<const AxisRange, kAxes> ranges);

// The DLL from DllX64Location's value: a folder (the DLL's name joined) or
// the file itself; empty for an empty value.
std::wstring dllFromLocation(std::wstring_view value);

// A file beside `file` (the tools in the DLL's folder).
std::wstring besideFile(std::wstring_view file, std::wstring_view name);

// The status line's name of a device: "vJoy 1".
std::string deviceName(unsigned id);

}  // namespace rc::app::platform::vjoy
