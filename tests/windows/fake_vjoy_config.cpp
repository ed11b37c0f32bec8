// A stand-in for vJoy's vJoyConfig.exe: appends its command line to the file
// FLYVANE_FAKE_VJOY_CONFIG_LOG names and, having "set the device up", empties
// the file FLYVANE_FAKE_VJOY_FAIL_FILE names, so the fake DLL reports a
// device that fits from then on.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    const char* log = std::getenv("FLYVANE_FAKE_VJOY_CONFIG_LOG");
    if (log) {
        if (FILE* f = std::fopen(log, "ab")) {
            char line[4096] = {};
            ::WideCharToMultiByte(CP_UTF8, 0, ::GetCommandLineW(), -1, line, sizeof line, nullptr, nullptr);
            std::fprintf(f, "%s\n", line);
            std::fclose(f);
        }
    }
    if (const char* fail = std::getenv("FLYVANE_FAKE_VJOY_FAIL_FILE")) {
        if (FILE* f = std::fopen(fail, "wb")) {
            std::fclose(f);
        }
    }
    return 0;
}
