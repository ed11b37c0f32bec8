/*
 * Works out joystick values and file paths purely from what the caller passes in, keeping no state
 * between calls. chooseDevice yields a device id counted from 1 or an error, and applyChanges then
 * edits a caller-owned Report in place, sending axis values through scaleAxis with the range for
 * that slot. The path helpers only build strings and do not check that a file exists.
 */
#include "app/platform/vjoy.hpp"

#include <algorithm>
#include <cmath>
#include <cwctype>

namespace rc::app::platform::vjoy {

DeviceChoice chooseDevice(std::span<const DeviceInfo> devices) {
    DeviceChoice busy;
    for (std::size_t i = 0; i < devices.size() && i < kDeviceCount; ++i) {
        const DeviceInfo& d = devices[i];
        const bool fits = d.axes == 0xff && d.buttons >= kButtonsNeeded;
        if (!fits) {
            continue;
        }
        const unsigned id = static_cast<unsigned>(i + 1);
        if (d.status == DeviceStatus::own || d.status == DeviceStatus::free) {
            return {id, JoystickError::none};
        }
        // Only the first busy match is kept, and the search goes on because a later free device
        // still wins: device 1 busy and device 2 free gives id 2 with no error.
        if (d.status == DeviceStatus::busy && busy.id == 0) {
            busy = {id, JoystickError::busy};
        }
    }
    return busy.id != 0 ? busy : DeviceChoice{0, JoystickError::noDevice};
}

std::int32_t scaleAxis(std::int32_t value, std::int32_t from, AxisRange range) {
    // Also keeps the division below away from a zero `from`.
    if (from <= 0 || range.max <= range.min) {
        return range.min;
    }
    if (value <= -from) {
        return range.min;
    }
    if (value >= from) {
        return range.max;
    }
    const double span = static_cast<double>(range.max) - range.min;
    const double at = (static_cast<double>(value) + from) / (2.0 * from);
    std::int64_t out = range.min + std::llround(at * span);
    // Rounding can reach an end from inside: with `from` 32767 and range 0 to 100, 32766 rounds to
    // 100 and is pulled back to 99. A range one step wide has no inner value, so it is left alone.
    if (range.max - range.min >= 2) {
        out = std::max<std::int64_t>(range.min + 1, std::min<std::int64_t>(range.max - 1, out));
    }
    return static_cast<std::int32_t>(out);
}

// Changes apply in order, so the last one for an index wins. A bad index stops the loop, and the
// changes before it stay in the report.
bool applyChanges(Report& report, const JoystickChange* changes, std::size_t count, std::int32_t from,
                  std::span<const AxisRange, kAxes> ranges) {
    for (std::size_t i = 0; i < count; ++i) {
        const JoystickChange& change = changes[i];
        if (change.kind == JoystickChange::Kind::axis) {
            if (change.index >= kAxes) {
                return false;
            }
            report.axes[change.index] = scaleAxis(change.value, from, ranges[change.index]);
        } else {
            if (change.index >= kReportButtons) {
                return false;
            }
            // Unsigned, because index 31 lands on the sign bit of the signed field.
            const std::uint32_t bit = 1u << change.index;
            std::uint32_t bits = static_cast<std::uint32_t>(report.buttons);
            bits = change.value ? bits | bit : bits & ~bit;
            report.buttons = static_cast<std::int32_t>(bits);
        }
    }
    return true;
}

namespace {

bool endsWithFolded(std::wstring_view text, std::wstring_view tail) {
    if (text.size() < tail.size()) {
        return false;
    }
    const std::wstring_view end = text.substr(text.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(end[i])) != std::towlower(static_cast<wint_t>(tail[i]))) {
            return false;
        }
    }
    return true;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring dllFromLocation(std::wstring_view value) {
    // Trailing terminators or spaces would hide a ".dll" ending from the test below.
    while (!value.empty() && (value.back() == L'\0' || value.back() == L' ')) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return {};
    }
    if (endsWithFolded(value, L".dll")) {
        return std::wstring(value);
    }
    // Stops at one character, so a lone separator survives and back() below has something to read.
    while (value.size() > 1 && isSeparator(value.back())) {
        value.remove_suffix(1);
    }
    std::wstring out(value);
    if (!isSeparator(out.back())) {
        out += L'\\';
    }
    return out + kDllName;
}

// The separator stays with the folder part; a `file` without one yields the bare `name`.
std::wstring besideFile(std::wstring_view file, std::wstring_view name) {
    const std::size_t slash = file.find_last_of(L"\\/");
    if (slash == std::wstring_view::npos) {
        return std::wstring(name);
    }
    return std::wstring(file.substr(0, slash + 1)) + std::wstring(name);
}

std::string deviceName(unsigned id) { return "vJoy " + std::to_string(id); }

}  // namespace rc::app::platform::vjoy
