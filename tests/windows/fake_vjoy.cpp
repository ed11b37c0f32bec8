// A stand-in for vJoy's vJoyInterface.dll, for the tests under Wine (which
// cannot run the real driver). Same exported functions; every call, with the
// bytes of every report (as many as the version's struct holds), is appended
// to the file FLYVANE_FAKE_VJOY_LOG names, one line each:
//
//   load Z:\...\vJoyInterface.dll
//   helper Z:\...\fake-vjoy-helper.dll   (the copy of the DLL it imports)
//   UpdateVJD 1 t=<microseconds since 1970> <hex bytes> ok|failed
//   RelinquishVJD 1 t=<microseconds since 1970>
//
// FLYVANE_FAKE_VJOY_VERSION: "2.1.9" (108-byte reports) or "2.2.2" (124, the
// default). FLYVANE_FAKE_VJOY_FAIL, or the first line of the file
// FLYVANE_FAKE_VJOY_FAIL_FILE names (read again at each vJoyEnabled, so a
// fake vJoyConfig can "fix" the device), says how it fails:
//   off        vJoyEnabled is false
//   nodevice   every device missing
//   busy       device 1 is another program's
//   buttons8   device 1 has vJoy's default 8 buttons
//   noaxis     device 1 lacks SL1
//   mismatch   DriverMatch is false
//   lose:N:K   UpdateVJD number N and the K after it fail (the device went
//              away); then it is back, free, and must be acquired again
//   range:A:B  every axis reports A...B

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// From fake_vjoy_helper.cpp, through its import library.
extern "C" __declspec(dllimport) DWORD fakeVJoyHelperPath(wchar_t* path, DWORD size);

namespace {

std::mutex mutex;
HMODULE self = nullptr;
bool owned[17] = {};
unsigned updates = 0;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string failure() {
    const std::string file = env("FLYVANE_FAKE_VJOY_FAIL_FILE");
    if (!file.empty()) {
        if (FILE* f = std::fopen(file.c_str(), "rb")) {
            char line[128] = {};
            const bool got = std::fgets(line, sizeof line, f) != nullptr;
            std::fclose(f);
            std::string s = got ? line : "";
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            return s;
        }
    }
    return env("FLYVANE_FAKE_VJOY_FAIL");
}

std::string failing;  // read at vJoyEnabled

bool v219() { return env("FLYVANE_FAKE_VJOY_VERSION") == "2.1.9"; }

long long microsNow() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<long long>(t / 10 - 11644473600000000ull);
}

void log(const std::string& line) {
    const std::string file = env("FLYVANE_FAKE_VJOY_LOG");
    if (file.empty()) {
        return;
    }
    if (FILE* f = std::fopen(file.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

bool deviceExists(UINT id) { return id == 1 && failing != "nodevice"; }

bool lost(unsigned update) {
    unsigned n = 0;
    unsigned k = 0;
    return std::sscanf(failing.c_str(), "lose:%u:%u", &n, &k) == 2 && update >= n && update <= n + k;
}

bool justBack(unsigned update) {
    unsigned n = 0;
    unsigned k = 0;
    return std::sscanf(failing.c_str(), "lose:%u:%u", &n, &k) == 2 && update == n + k + 1;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        wchar_t path[MAX_PATH] = {};
        ::GetModuleFileNameW(instance, path, MAX_PATH);
        char narrow[MAX_PATH * 3] = {};
        ::WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
        log(std::string("load ") + narrow);
        ::fakeVJoyHelperPath(path, MAX_PATH);
        ::WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
        log(std::string("helper ") + narrow);
    } else if (reason == DLL_PROCESS_DETACH) {
        log("unload");
    }
    return TRUE;
}

__declspec(dllexport) BOOL vJoyEnabled() {
    std::lock_guard guard(mutex);
    failing = failure();
    log("vJoyEnabled");
    return failing != "off";
}

__declspec(dllexport) SHORT GetvJoyVersion() {
    std::lock_guard guard(mutex);
    log("GetvJoyVersion");
    return v219() ? 0x219 : 0x222;
}

__declspec(dllexport) BOOL DriverMatch(WORD* dll, WORD* driver) {
    std::lock_guard guard(mutex);
    log("DriverMatch");
    const WORD v = v219() ? 0x219 : 0x222;
    if (dll) {
        *dll = v;
    }
    if (driver) {
        *driver = failing == "mismatch" ? 0x216 : v;
    }
    return failing != "mismatch";
}

__declspec(dllexport) int GetVJDStatus(UINT id) {
    std::lock_guard guard(mutex);
    log("GetVJDStatus " + std::to_string(id));
    if (id < 1 || id > 16 || !deviceExists(id)) {
        return 3;
    }
    if (lost(updates)) {
        return 3;
    }
    if (failing == "busy") {
        return 2;
    }
    return owned[id] ? 0 : 1;
}

__declspec(dllexport) BOOL AcquireVJD(UINT id) {
    std::lock_guard guard(mutex);
    log("AcquireVJD " + std::to_string(id));
    if (!deviceExists(id) || failing == "busy" || lost(updates)) {
        return FALSE;
    }
    owned[id] = true;
    return TRUE;
}

__declspec(dllexport) VOID RelinquishVJD(UINT id) {
    std::lock_guard guard(mutex);
    log("RelinquishVJD " + std::to_string(id) + " t=" + std::to_string(microsNow()));
    if (id >= 1 && id <= 16) {
        owned[id] = false;
    }
}

__declspec(dllexport) BOOL GetVJDAxisExist(UINT id, UINT usage) {
    std::lock_guard guard(mutex);
    log("GetVJDAxisExist " + std::to_string(id) + " " + std::to_string(usage));
    if (!deviceExists(id) || usage < 0x30 || usage > 0x37) {
        return FALSE;
    }
    return !(failing == "noaxis" && usage == 0x37);
}

__declspec(dllexport) BOOL GetVJDAxisMin(UINT id, UINT usage, LONG* min) {
    std::lock_guard guard(mutex);
    log("GetVJDAxisMin " + std::to_string(id) + " " + std::to_string(usage));
    long a = 0;
    long b = 0;
    *min = std::sscanf(failing.c_str(), "range:%ld:%ld", &a, &b) == 2 ? a : 0;
    return deviceExists(id);
}

__declspec(dllexport) BOOL GetVJDAxisMax(UINT id, UINT usage, LONG* max) {
    std::lock_guard guard(mutex);
    log("GetVJDAxisMax " + std::to_string(id) + " " + std::to_string(usage));
    long a = 0;
    long b = 0;
    *max = std::sscanf(failing.c_str(), "range:%ld:%ld", &a, &b) == 2 ? b : 32767;
    return deviceExists(id);
}

__declspec(dllexport) int GetVJDButtonNumber(UINT id) {
    std::lock_guard guard(mutex);
    log("GetVJDButtonNumber " + std::to_string(id));
    if (!deviceExists(id)) {
        return 0;
    }
    return failing == "buttons8" ? 8 : 32;
}

__declspec(dllexport) BOOL UpdateVJD(UINT id, PVOID data) {
    std::lock_guard guard(mutex);
    ++updates;
    if (justBack(updates)) {
        owned[id] = false;  // the device came back: nobody's
    }
    const std::size_t size = v219() ? 108 : 124;
    std::string line = "UpdateVJD " + std::to_string(id) + " t=" + std::to_string(microsNow()) + " ";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 15];
    }
    const bool ok = id >= 1 && id <= 16 && owned[id] && !lost(updates);
    line += ok ? " ok" : " failed";
    log(line);
    return ok;
}

__declspec(dllexport) BOOL ResetVJD(UINT id) {
    std::lock_guard guard(mutex);
    log("ResetVJD " + std::to_string(id));
    return deviceExists(id);
}

__declspec(dllexport) BOOL SetAxis(LONG, UINT id, UINT) {
    std::lock_guard guard(mutex);
    log("SetAxis " + std::to_string(id));
    return FALSE;
}

__declspec(dllexport) BOOL SetBtn(BOOL, UINT id, UCHAR) {
    std::lock_guard guard(mutex);
    log("SetBtn " + std::to_string(id));
    return FALSE;
}

}  // extern "C"
