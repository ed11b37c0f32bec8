// Windows virtual joystick: a device of the vJoy driver the user installed,
// fed through the vJoyInterface.dll of that same install (the driver refuses
// a DLL of another version, and none of ours is shipped). Each report is one
// UpdateVJD carrying the whole state.

#include "app/platform/platform.hpp"
#include "app/platform/vjoy.hpp"

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <cstdlib>

namespace rc::app::platform {

namespace {

// vJoy's feeder functions: plain C, the x64 convention.
using EnabledFn = BOOL (*)();
using DriverMatchFn = BOOL (*)(WORD*, WORD*);
using StatusFn = int (*)(UINT);
using DeviceFn = BOOL (*)(UINT);
using RelinquishFn = VOID (*)(UINT);
using AxisExistFn = BOOL (*)(UINT, UINT);
using AxisLimitFn = BOOL (*)(UINT, UINT, LONG*);
using ButtonsFn = int (*)(UINT);
using UpdateFn = BOOL (*)(UINT, PVOID);

// Returns the DLL location text from vJoy's uninstall entry, or an empty string when the key or
// value is absent, is not text or cannot be read. The caller treats empty as "try the next place",
// so no error is reported from here.
std::wstring registryLocation() {
    // The 64-bit view: vJoy's installer writes it there, and a 32-bit reader
    // would otherwise be redirected.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, vjoy::kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::wstring value;
    DWORD type = 0;
    DWORD bytes = 0;
    // A null buffer asks only for type and size. The bytes check also rules out an empty value, so
    // the resize below makes room for at least one character.
    if (::RegQueryValueExW(key, vjoy::kDllLocationValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(wchar_t)) {
        value.resize(bytes / sizeof(wchar_t));
        if (::RegQueryValueExW(key, vjoy::kDllLocationValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                               &bytes) != ERROR_SUCCESS) {
            value.clear();
        }
        // Registry text may be stored with or without its terminating zero, and the size counts
        // one that is there. "C:\vJoy" with its terminator is 16 bytes, so value has 8 characters
        // and is cut here to 7. A stray zero would otherwise end any path built from it too early.
        value.resize(::wcsnlen(value.c_str(), value.size()));
    }
    ::RegCloseKey(key);
    if (type == REG_EXPAND_SZ && !value.empty()) {
        wchar_t expanded[MAX_PATH];
        const DWORD n = ::ExpandEnvironmentStringsW(value.c_str(), expanded, MAX_PATH);
        // Here n counts the terminator, so n equal to MAX_PATH still fits. A larger n means the
        // text did not fit, and the location is dropped rather than used cut short.
        value = n > 0 && n <= MAX_PATH ? std::wstring(expanded) : std::wstring();
    }
    return value;
}

std::wstring programFilesDll() {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH);
    // On success this call returns the length without the terminator, and on a short buffer the
    // size it needs. So MAX_PATH or more means the folder was not filled in.
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    return std::wstring(folder) + L"\\vJoy\\x64\\" + vjoy::kDllName;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The DLL the install names, else the one in its usual folder; empty when
// neither exists.
std::wstring findDll() {
    // The registry's answer comes first because vJoy may be installed outside its usual folder. A
    // location that leads to no existing file falls through to the second candidate.
    for (const std::wstring& candidate : {vjoy::dllFromLocation(registryLocation()), programFilesDll()}) {
        if (candidate.empty()) {
            continue;
        }
        // LoadLibraryExW's search flags want an absolute path.
        wchar_t full[MAX_PATH];
        const DWORD n = ::GetFullPathNameW(candidate.c_str(), MAX_PATH, full, nullptr);
        if (n > 0 && n < MAX_PATH && isFile(full)) {
            return full;
        }
    }
    return {};
}

std::string utf8(const std::wstring& text) { return pathUtf8(std::filesystem::path(text)); }

}  // namespace

// Holds the loaded DLL together with the function pointers into it, so neither can outlive the
// other. It does not give the device back: destroy() must do that while the DLL is still loaded.
struct VirtualJoystick::Driver {
    HMODULE module = nullptr;
    EnabledFn enabled = nullptr;
    DriverMatchFn driverMatch = nullptr;
    StatusFn status = nullptr;
    DeviceFn acquire = nullptr;
    RelinquishFn relinquish = nullptr;
    AxisExistFn axisExists = nullptr;
    AxisLimitFn axisMin = nullptr;
    AxisLimitFn axisMax = nullptr;
    ButtonsFn buttons = nullptr;
    UpdateFn update = nullptr;

    UINT id = 0;
    std::int32_t from = 0;  // the layout's values run -from...+from
    std::array<vjoy::AxisRange, vjoy::kAxes> ranges{};
    vjoy::Report report{};  // what the device shows, sent whole

    ~Driver() {
        if (module) {
            ::FreeLibrary(module);
        }
    }

    // Every function, or false.
    bool resolve() {
        // Each pointer's own declared type is deduced from fn, so the signature is stated only in
        // the aliases at the top. A wrong alias would still compile and break the call.
        const auto get = [this](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                reinterpret_cast<void*>(::GetProcAddress(module, name)));
            return fn != nullptr;
        };
        // The chain stops at the first missing name and leaves the later pointers null, so a
        // Driver whose resolve() failed must not be called. create() discards it.
        return get(enabled, "vJoyEnabled") && get(driverMatch, "DriverMatch") &&
               get(status, "GetVJDStatus") && get(acquire, "AcquireVJD") && get(relinquish, "RelinquishVJD") &&
               get(axisExists, "GetVJDAxisExist") && get(axisMin, "GetVJDAxisMin") &&
               get(axisMax, "GetVJDAxisMax") && get(buttons, "GetVJDButtonNumber") && get(update, "UpdateVJD");
    }

    // Takes vJoy's device id, which counts from 1. A missing or unknown device returns early with
    // its axes and buttons at their defaults.
    vjoy::DeviceInfo describe(UINT device) const {
        vjoy::DeviceInfo info;
        info.status = static_cast<vjoy::DeviceStatus>(status(device));
        if (info.status == vjoy::DeviceStatus::missing || info.status == vjoy::DeviceStatus::unknown) {
            return info;
        }
        for (UINT i = 0; i < vjoy::kAxes; ++i) {
            if (axisExists(device, vjoy::kAxisUsage + i)) {
                // One bit per axis, in usage order from kAxisUsage: a device with axes 0, 1 and 5
                // gives 1 + 2 + 32 = 35.
                info.axes = static_cast<std::uint8_t>(info.axes | 1u << i);
            }
        }
        info.buttons = buttons(device);
        return info;
    }

    // Reads the limits of the device in id, so id must be set first. An axis that is absent, or
    // whose high is not above its low, gets the default range.
    void readRanges() {
        for (UINT i = 0; i < vjoy::kAxes; ++i) {
            LONG low = 0;
            LONG high = 0;
            if (axisMin(id, vjoy::kAxisUsage + i, &low) && axisMax(id, vjoy::kAxisUsage + i, &high) && high > low) {
                ranges[i] = {static_cast<std::int32_t>(low), static_cast<std::int32_t>(high)};
            } else {
                ranges[i] = {};  // what the driver declares
            }
        }
    }
};

bool virtualJoystickSupported() { return true; }

JoystickSystem joystickSystem() { return JoystickSystem::vjoy; }

VirtualJoystick::VirtualJoystick() = default;

VirtualJoystick::~VirtualJoystick() { destroy(); }

bool VirtualJoystick::create(const JoystickLayout& layout) {
    // Releases any device held so far and sets fd to -1, so exists() is false after every failure
    // below.
    destroy();
    lastError = JoystickError::none;
    lastErrno = 0;
    toolPath.clear();
    mismatch = false;
    // Dropping the driver unloads the DLL. toolPath, mismatch and nodePath stay as they are, so
    // the caller can still name the set-up tool or the busy device.
    const auto fail = [this](JoystickError error, int number) {
        lastError = error;
        lastErrno = number;
        driver.reset();
        return false;
    };
    // These limits also keep the start array below from overflowing, as it has one slot per
    // possible axis and button.
    if (layout.axes.size() > vjoy::kAxes || layout.buttons > vjoy::kReportButtons) {
        return fail(JoystickError::failed, ERROR_INVALID_PARAMETER);
    }

    const std::wstring dll = findDll();
    if (dll.empty()) {
        return fail(JoystickError::notInstalled, 0);
    }
    // Set before the DLL is loaded, so that setupTool() also has an answer when a later step
    // fails.
    toolPath = utf8(vjoy::besideFile(dll, vjoy::kConfigToolName));
    auto d = std::make_unique<Driver>();
    // By its full path only: never the program's folder, the working folder
    // or PATH, where anyone could have put a DLL of that name.
    d->module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!d->module) {
        return fail(JoystickError::failed, static_cast<int>(::GetLastError()));
    }
    if (!d->resolve()) {
        return fail(JoystickError::failed, ERROR_PROC_NOT_FOUND);
    }
    // From here the member owns the DLL, and fail() unloads it.
    driver = std::move(d);

    if (!driver->enabled()) {
        return fail(JoystickError::driverOff, 0);
    }
    WORD dllVersion = 0;
    WORD driverVersion = 0;
    // Only recorded for driverMismatch(); create() carries on either way.
    mismatch = !driver->driverMatch(&dllVersion, &driverVersion);

    std::array<vjoy::DeviceInfo, vjoy::kDeviceCount> devices{};
    for (UINT i = 0; i < vjoy::kDeviceCount; ++i) {
        // Slot i holds device i + 1, which is why the status lookup below uses choice.id - 1.
        devices[i] = driver->describe(i + 1);
    }
    const vjoy::DeviceChoice choice = vjoy::chooseDevice(devices);
    if (choice.id == 0) {
        return fail(choice.error, 0);
    }
    if (choice.error == JoystickError::busy) {
        nodePath = vjoy::deviceName(choice.id);
        return fail(JoystickError::busy, 0);
    }
    driver->id = choice.id;
    // A device this process already owns is not acquired again. Another program may take a free
    // one between the scan and this call, so a refusal counts as busy.
    if (devices[choice.id - 1].status != vjoy::DeviceStatus::own && !driver->acquire(driver->id)) {
        nodePath = vjoy::deviceName(choice.id);
        return fail(JoystickError::busy, 0);
    }
    driver->readRanges();
    driver->from = layout.axisMax;

    // The layout's start values, as one report.
    std::array<JoystickChange, vjoy::kAxes + vjoy::kReportButtons> start{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < layout.axes.size(); ++i) {
        start[count++] = {JoystickChange::Kind::axis, static_cast<std::uint8_t>(i), layout.axes[i]};
    }
    for (std::size_t i = 0; i < layout.buttons; ++i) {
        // Bit i becomes button i's value: pressed = 5 starts buttons 0 and 2 as 1 and button 1 as
        // 0.
        start[count++] = {JoystickChange::Kind::button, static_cast<std::uint8_t>(i),
                          static_cast<std::int32_t>((layout.pressed >> i) & 1u)};
    }
    vjoy::applyChanges(driver->report, start.data(), count, driver->from, driver->ranges);
    // Set only once the device is held, because write() and destroy() take fd >= 0 to mean that.
    fd = static_cast<int>(driver->id);
    nodePath = vjoy::deviceName(driver->id);
    driver->update(driver->id, &driver->report);
    return true;
}

bool VirtualJoystick::write(const JoystickChange* changes, std::size_t count) {
    if (fd < 0 || !driver) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // The report persists between calls, so changes need to name only what moved. When they are
    // refused, nothing is sent.
    if (!vjoy::applyChanges(driver->report, changes, count, driver->from, driver->ranges)) {
        return false;
    }
    if (driver->update(driver->id, &driver->report)) {
        return true;
    }
    // The device went away (removed, or set up anew, which frees it): take
    // it again once it is back and free.
    if (static_cast<vjoy::DeviceStatus>(driver->status(driver->id)) != vjoy::DeviceStatus::free ||
        !driver->acquire(driver->id)) {
        // fd and the driver stay in place, so the next write() comes back to this point and tries
        // again.
        return false;
    }
    // A device that was set up anew may have other axis limits.
    driver->readRanges();
    return driver->update(driver->id, &driver->report) != FALSE;
}

// The device is given back through the DLL, so this must come before driver.reset() unloads it. A
// second call finds fd at -1 and releases nothing.
void VirtualJoystick::destroy() {
    if (fd >= 0 && driver) {
        driver->relinquish(driver->id);
    }
    fd = -1;
    driver.reset();
    nodePath.clear();
}

bool runAsAdministrator(const std::string& program, const std::string& arguments) {
    // Going through char8_t makes path read the bytes as UTF-8; plain char would be read in the
    // system's code page.
    const std::wstring file = std::filesystem::path(std::u8string(program.begin(), program.end())).wstring();
    const std::wstring parameters = std::filesystem::path(std::u8string(arguments.begin(), arguments.end())).wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS supplies the process handle that is waited on and closed below.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";  // Windows asks the user; no dialog of ours
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    // A user who declines the prompt ends up here. A call that succeeds without giving a handle
    // also counts as failure, since there is nothing to wait for.
    if (!::ShellExecuteExW(&info) || !info.hProcess) {
        return false;
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    const bool ran = ::GetExitCodeProcess(info.hProcess, &code) != 0;
    ::CloseHandle(info.hProcess);
    return ran && code == 0;
}

}  // namespace rc::app::platform
