// Windows implementation of the platform layer.

#include "app/platform/platform.hpp"
#include "app/platform/platform_detail.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <timeapi.h>

#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rc::app::platform {

// The null algorithm handle is valid only together with the flag that selects the system's
// preferred generator.
bool systemRandomBytes(std::span<std::uint8_t> out) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::filesystem::path executableDirectory() {
    // Starts at 260 characters and doubles (520, 1040, ...) until the path fits.
    std::vector<wchar_t> buffer(260);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            std::error_code ec;
            return std::filesystem::current_path(ec);
        }
        // A path that was cut returns the full buffer size as its length, so only a smaller length
        // proves that the whole path arrived.
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
        }
        buffer.resize(buffer.size() * 2);  // the path was cut
    }
}

namespace {

std::string utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') {
        return {};
    }
    // The length -1 makes the call count the terminator as well: "Wi-Fi" gives 6. A result of 0 is
    // a failure and 1 an empty text, and both end as an empty string.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    // Sized with room for the terminator, because the second call writes it too; the resize below
    // then drops it.
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));  // without the terminator
    return out;
}

}  // namespace

namespace {

// A known folder's path; empty when the system has none.
std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::filesystem::path out;
    // The system allocates the text, and assigning it to `out` copies it. The block is released on
    // every path, failure included; freeing null does nothing.
    if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path != nullptr) {
        out = path;
    }
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace

// Folders the system does not name are left out. The same folder may appear twice, for example
// when ProgramW6432 repeats the first one, which makes no difference to a test of whether a path
// lies inside any of them.
std::vector<std::filesystem::path> systemProgramFolders() {
    std::vector<std::filesystem::path> out;
    for (const std::filesystem::path& folder : {knownFolder(FOLDERID_ProgramFiles), knownFolder(FOLDERID_ProgramFilesX86)}) {
        if (!folder.empty()) {
            out.push_back(folder);
        }
    }
    // A 32-bit process is told the 32-bit folder for both; this names the 64-bit one.
    if (const wchar_t* native = ::_wgetenv(L"ProgramW6432"); native != nullptr && *native != L'\0') {
        out.emplace_back(native);
    }
    return out;
}

bool fileNamesFoldCase() { return true; }

bool folderWritable(const std::filesystem::path& folder) {
    // The folder's access list decides, which no attribute shows: a probe
    // file that removes itself when closed.
    const std::filesystem::path probe =
        folder / (L".flyvane-write-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(::GetTickCount64()));
    // CREATE_NEW fails if the name is already taken, so the delete-on-close flag can only ever
    // remove a file made by this very call.
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    return true;
}

std::filesystem::path userSettingsFolder() {
    std::filesystem::path base = knownFolder(FOLDERID_RoamingAppData);
    // The environment variable is a fallback for when the system call names no folder.
    if (base.empty()) {
        if (const wchar_t* appData = ::_wgetenv(L"APPDATA"); appData != nullptr && *appData != L'\0') {
            base = appData;
        }
    }
    // An empty base is returned as it is: joined with the name it would become the relative path
    // "Flyvane", and settings would land in the current directory.
    return base.empty() ? base : base / L"Flyvane";
}

std::vector<NetworkAddress> lanIpv4Addresses() {
    std::vector<NetworkAddress> out;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // A first guess that usually saves a second call. When it is too small, the call stores the
    // size it needs in `size`.
    ULONG size = 15000;
    std::vector<unsigned char> buffer(size, 0);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, adapters, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        // The assignment may have moved the buffer, so the pointer has to be taken again. There is
        // one retry only: if the list grows once more in between, the result is an empty list.
        adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, adapters, &size);
    }
    if (result != NO_ERROR) {
        return out;
    }
    // The entries and the texts they point to all lie inside `buffer`, which must therefore stay
    // alive and unchanged during the walk.
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        // An adapter can hold several addresses; each becomes an entry of its own under the same
        // adapter name.
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) {
                continue;
            }
            char text[22] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
                // The name the user sees in the system's settings ("Wi-Fi").
                out.push_back({text, utf8(adapter->FriendlyName)});
            }
        }
    }
    return out;
}

bool firewallBlocksUntilAllowed() { return true; }

void openInBrowser(const std::string& address) {
    // The address is the file to open, never a command line.
    ::ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The named mutex stands for the running copy, and `acquired` also records whether this process
// may have to release it.
struct SingleInstanceGuard::State {
    HANDLE handle = nullptr;
    bool acquired = true;
};

SingleInstanceGuard::SingleInstanceGuard(const std::string& instanceName)
    : state(std::make_unique<State>()) {
    // "Local\" is the per-logon namespace: other users run copies of their own.
    const std::string name = "Local\\" + instanceName;
    // If the name exists already, this still returns a handle, but without ownership; only the
    // last error tells the two cases apart. It must be read before any other system call can
    // replace it.
    state->handle = ::CreateMutexA(nullptr, TRUE, name.c_str());
    // No handle at all: run unprotected rather than not at all.
    state->acquired = state->handle == nullptr || ::GetLastError() != ERROR_ALREADY_EXISTS;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    // A later copy holds a handle but does not own the mutex, so it only closes it. Ownership
    // belongs to a thread, so the guard should be destroyed on the thread that created it.
    if (state->acquired && state->handle != nullptr) {
        ::ReleaseMutex(state->handle);
    }
    // The name exists as long as any handle to it is open, so closing this one is what lets a new
    // first copy start.
    if (state->handle != nullptr) {
        ::CloseHandle(state->handle);
    }
}

bool SingleInstanceGuard::acquired() const { return state->acquired; }

// The later copy raises the window itself (below); nothing arrives here, and
// the window's own events wake its loop.
bool SingleInstanceGuard::takeActivationRequest() { return false; }

void SingleInstanceGuard::onActivationRequest(std::function<void()> /*wake*/) {}

void activateExistingWindow(const std::string& /*instanceName*/, const std::string& windowTitle) {
    // With no window class given, the title alone decides and must match in full, so the caller
    // has to pass the exact title the running copy shows.
    HWND window = ::FindWindowA(nullptr, windowTitle.c_str());
    if (window == nullptr) {
        return;
    }
    // Restoring only a minimised window matters: SW_RESTORE would also shrink a maximised one to
    // its normal size.
    if (::IsIconic(window)) {
        ::ShowWindow(window, SW_RESTORE);
    }
    ::SetForegroundWindow(window);
}

// ---- files ----------------------------------------------------------------

std::string_view nativeNewline() { return "\r\n"; }

std::FILE* openForWriting(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"wb"); }

// The folder's permissions decide who reads it: the user's own folder
// (%APPDATA%) is private already.
std::FILE* openPrivateForWriting(const std::filesystem::path& path) { return openForWriting(path); }

// The order counts: fflush hands the C library's buffer to the system, and _commit then makes the
// system write it to the disk.
bool detail::flushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

// ---- process --------------------------------------------------------------

void setUpConsole() { ::SetConsoleOutputCP(CP_UTF8); }

void useParentConsole() {
    // Output already goes somewhere (a pipe, a file): keep it there.
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
        return;
    }
    // This fails when the parent has no console, for example when started from the desktop; the
    // streams then stay as they are.
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Attaching alone does not redirect the C streams, which were set up while there was no
        // console, so both are opened again on it.
        [[maybe_unused]] std::FILE* out = std::freopen("CONOUT$", "w", stdout);
        [[maybe_unused]] std::FILE* err = std::freopen("CONOUT$", "w", stderr);
        ::SetConsoleOutputCP(CP_UTF8);
    }
}

bool stdoutIsTerminal() {
    DWORD mode = 0;
    // The mode can be read only from a console handle; a pipe, a file or a missing handle makes
    // the call fail, which gives false.
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::uint64_t raiseDescriptorLimit() { return 0; }

// The result is kept because each successful timeBeginPeriod needs exactly one timeEndPeriod with
// the same value, and a failed one needs none.
FineTimers::FineTimers() : raised(::timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimers::~FineTimers() {
    if (raised) {
        ::timeEndPeriod(1);
    }
}

namespace {

// Manual reset: once stopped, every waiter sees it.
HANDLE stopEvent() {
    // Created on first use and shared by the handlers and all waiters. It is never closed or
    // reset, so a stop request holds for the rest of the process.
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

extern "C" void onStopSignal(int) { ::SetEvent(stopEvent()); }

BOOL WINAPI onConsoleEvent(DWORD type) {
    ::SetEvent(stopEvent());
    // Closing the console, logging off and shutting down end the process as
    // soon as this returns: held here, the main thread gets to stop the
    // server and leave the joystick at its failsafe first, and its exit ends
    // this thread too (Windows waits a few seconds at most).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void blockStopSignals() {
    // Creates the event before any handler is installed, so a handler only has to set it.
    stopEvent();
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Returns at once if the stop came earlier, because the event stays set.
void waitForStopSignal() { ::WaitForSingleObject(stopEvent(), INFINITE); }

// A separate event for ending the watcher, so that destroying one does not look like a stop
// request to other waiters. It may be closed only after the thread has ended, which the join in
// the watcher's destructor ensures.
struct StopSignalWatcher::State {
    HANDLE leave = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~State() { ::CloseHandle(leave); }
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : state(std::make_unique<State>()) {
    thread = std::thread([s = state.get(), onStop = std::move(onStop)] {
        HANDLE events[] = {stopEvent(), s->leave};
        // The lowest signalled index is returned, so index 0, the stop, wins if both events are
        // set. WAIT_OBJECT_0 + 1 means the watcher is being destroyed, and the thread ends without
        // calling onStop.
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 && onStop) {
            onStop();
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    ::SetEvent(state->leave);
    // Waits for an onStop that is still running, so the watcher must not be destroyed from inside
    // that callback. The thread uses `state` through a plain pointer and has to finish before the
    // members go.
    thread.join();
}

}  // namespace rc::app::platform
