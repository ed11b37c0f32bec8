#pragma once
// The few operating-system services the program needs, behind one interface.
// Each OS has its own implementation files beside this header (*_linux.cpp,
// *_windows.cpp); exactly one set is compiled into a build.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rc::app::platform {

// Directory holding the running executable; the current directory when the
// system cannot tell.
std::filesystem::path executableDirectory();

// Fills `out` from the system's cryptographic random source (Linux
// getrandom, Windows BCryptGenRandom). False when the source failed.
bool systemRandomBytes(std::span<std::uint8_t> out);

// ---- where settings live --------------------------------------------------

// The folders the system installs programs into: a program inside one never
// writes beside itself, whoever runs it. Linux: /usr. Windows: the Program
// Files folders (64-bit, 32-bit), as the system names them.
std::vector<std::filesystem::path> systemProgramFolders();

// Whether `path` is `folder` or lies inside it, compared element by element
// after lexical normalisation; `foldCase` ignores ASCII case (Windows).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder, bool foldCase);

// Whether this system's file names ignore case.
bool fileNamesFoldCase();

// Whether this process may create files in `folder` (as the system decides,
// with the rights of whoever runs it).
bool folderWritable(const std::filesystem::path& folder);

// The base folder of per-user configuration on Linux, from the two
// variables' values: $XDG_CONFIG_HOME when it is an absolute path, otherwise
// $HOME/.config; empty when neither is usable.
std::filesystem::path xdgConfigHome(std::string_view xdgConfigHomeValue, std::string_view home);

// The user's own folder for this program's settings: Linux
// $XDG_CONFIG_HOME/flyvane (~/.config/flyvane), Windows
// %APPDATA%\Flyvane (the roaming application data). Empty when the system
// names none. Not created here.
std::filesystem::path userSettingsFolder();

// Creates `folder` and any missing parents, private to the user where the
// system has such rights. True when it exists afterwards.
bool createFolders(const std::filesystem::path& folder);

// One IPv4 address of a network adapter.
struct NetworkAddress {
    std::string address;  // dotted decimal
    std::string adapter;  // the name the system shows for the adapter, UTF-8
    friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// IPv4 addresses of the interfaces that are up and not loopback, in the order
// the system reports them (duplicates kept).
std::vector<NetworkAddress> lanIpv4Addresses();

// Whether the system's own firewall keeps other devices from a new server
// until the user allows the program (Windows Firewall, on by default, and
// strict on networks not marked private). Linux desktops ship none in the way.
bool firewallBlocksUntilAllowed();

// Opens an address with the user's default handler. Never goes through a
// shell: the address is passed as a single argument.
void openInBrowser(const std::string& address);

// Marks the one running copy of the program per user.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const std::string& instanceName);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when this process may run (it is the first copy, or the system
    // could not tell, in which case the program runs unprotected).
    bool acquired() const;

    // In the first copy: true once per request from a later copy to bring the
    // window forward. Polled by the GUI thread, which does the raising itself.
    bool takeActivationRequest();

    // Called (on another thread) after each such request is noted, so that a
    // GUI thread asleep between frames wakes to take it. Set it once, early.
    void onActivationRequest(std::function<void()> wake);

    struct State;

private:
    std::unique_ptr<State> state;
};

// ---- files ----------------------------------------------------------------

// The path as UTF-8 text, to show it (console, window).
std::string pathUtf8(const std::filesystem::path& path);

// The platform's line ending for text files the user may open.
std::string_view nativeNewline();

// A new file for binary writing, replacing one that exists (the path may
// hold any Unicode); nullptr on failure, with errno set.
std::FILE* openForWriting(const std::filesystem::path& path);
// The same, readable and writable by its owner only (POSIX mode 0600).
std::FILE* openPrivateForWriting(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file beside it, for its owner
// only (openPrivateForWriting), is written, flushed to the disk and renamed
// over the old one, so a failure at any point leaves the old file as it was.
// Returns whether the new content is in place.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes);

// ---- process --------------------------------------------------------------

// A console program's set-up: the console reads our UTF-8 texts, and a closed
// standard output does not end the process.
void setUpConsole();

// For a windowed program that writes a line or two (--version): on Windows,
// where such a program has no console, its output goes to the console it was
// started from, unless it is redirected. Nothing elsewhere.
void useParentConsole();

// Whether standard output is a terminal (a console window), not a pipe or a
// file: a status line may then be redrawn in place.
bool stdoutIsTerminal();

// Raises the soft limit of open descriptors to the hard one where the system
// has such limits; returns the soft limit in force afterwards (0: no limit).
std::uint64_t raiseDescriptorLimit();

// SIGINT and SIGTERM (on Windows also Ctrl+C, Ctrl+Break and a closed
// console) as one stop request. Call blockStopSignals first in main, before
// any thread starts: every thread then inherits the block, so a signal never
// lands on a thread busy elsewhere and is taken only where it is waited for.
void blockStopSignals();

// Blocks until a stop signal arrives.
void waitForStopSignal();

// Calls `onStop` (once, on a thread of its own) when a stop signal arrives.
// Needs blockStopSignals first.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> onStop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    struct State;

private:
    std::unique_ptr<State> state;
    std::thread thread;
};

// While one lives, sleeps and timed waits in this process end within about a
// millisecond of their time (Windows otherwise rounds them up to its 15.6 ms
// tick; other systems already do). For --replay, which keeps recorded times.
class FineTimers {
public:
    FineTimers();
    ~FineTimers();
    FineTimers(const FineTimers&) = delete;
    FineTimers& operator=(const FineTimers&) = delete;

private:
    bool raised = false;
};

// ---- virtual joystick ------------------------------------------------------
//
// An input device that every program reading the system's joysticks sees
// (Linux: created through /dev/uinput; Windows: a device of the vJoy driver
// the user installed, fed through its own vJoyInterface.dll). Only what the
// device is made of is named here; what drives it is the caller's business.

// Whether this system has such devices at all.
bool virtualJoystickSupported();

// Which kind of device it is, for the texts that name it and its fixes.
enum class JoystickSystem { uinput, vjoy };
JoystickSystem joystickSystem();

// The most axes and buttons a device may have.
inline constexpr std::size_t kMaxJoystickAxes = 8;
inline constexpr std::size_t kMaxJoystickButtons = 56;

struct JoystickLayout {
    std::string name;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t version = 0;
    std::int32_t axisMin = 0;
    std::int32_t axisMax = 0;
    // The values the device starts with: one per axis, and one bit per
    // button (bit i = button i).
    std::vector<std::int32_t> axes;
    std::size_t buttons = 0;
    std::uint64_t pressed = 0;
};

// One control's new value: an axis position, or a button (1 pressed, 0 not).
struct JoystickChange {
    enum class Kind : std::uint8_t { axis, button };
    Kind kind = Kind::axis;
    std::uint8_t index = 0;
    std::int32_t value = 0;
    friend bool operator==(const JoystickChange&, const JoystickChange&) = default;
};

// Why a device could not be made.
enum class JoystickError {
    none,
    unsupported,   // this system has no such devices
    missing,       // no /dev/uinput: the module is not loaded
    permission,    // /dev/uinput is there, but not for this user
    failed,        // anything else; the system's error number says what
    notInstalled,  // Windows: no vJoy (neither its registry value nor its folder names a DLL)
    driverOff,     // Windows: vJoy is installed but its driver is disabled
    noDevice,      // Windows: no vJoy device has 8 axes and 32 buttons
    busy,          // Windows: the device that would do is another program's
};

class VirtualJoystick {
public:
    VirtualJoystick();
    ~VirtualJoystick();  // destroy
    VirtualJoystick(const VirtualJoystick&) = delete;
    VirtualJoystick& operator=(const VirtualJoystick&) = delete;

    // Makes the device; false when it cannot, with error() and errorNumber()
    // saying why. A device already made is destroyed first.
    bool create(const JoystickLayout& layout);

    // The changes as one report: one write of every event and the report's
    // end (Windows: one UpdateVJD with the whole report). Nothing at all for
    // no change. Allocates nothing. False when the device is gone or the
    // write failed; on Windows the next write tries to take the device again.
    bool write(const JoystickChange* changes, std::size_t count);

    // Removes the device from the system (Windows: releases it). Idempotent.
    void destroy();

    bool exists() const { return fd >= 0; }
    // Where it is: its event node, e.g. "/dev/input/event5", or "vJoy 1";
    // empty when the system does not tell.
    const std::string& node() const { return nodePath; }
    JoystickError error() const { return lastError; }
    int errorNumber() const { return lastErrno; }
    // Windows: vJoyConfig.exe beside the DLL (UTF-8), once a DLL was found;
    // the fix of `noDevice` and `driverOff` runs it.
    const std::string& setupTool() const { return toolPath; }
    // Windows: the DLL and the driver report different versions.
    bool driverMismatch() const { return mismatch; }

    struct Driver;

private:
    int fd = -1;  // Linux: the uinput descriptor; Windows: the vJoy device id
    std::string nodePath;
    JoystickError lastError = JoystickError::none;
    int lastErrno = 0;
    std::string toolPath;
    bool mismatch = false;
    std::unique_ptr<Driver> driver;  // Windows: the loaded DLL
};

// Runs `program` with `arguments` as administrator (Windows asks the user)
// and waits for it to end; false when it did not run or did not succeed.
// Windows only; false elsewhere.
bool runAsAdministrator(const std::string& program, const std::string& arguments);

// In a later copy: asks the running copy to restore and raise its window
// with the given title.
void activateExistingWindow(const std::string& instanceName, const std::string& windowTitle);

}  // namespace rc::app::platform
