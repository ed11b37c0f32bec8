// A stand-in for Windows' netsh.exe, which under Wine accepts firewall rules
// and keeps none: appends its command line, as UTF-8, to the file
// FLYVANE_FAKE_NETSH_LOG names. The installer test puts it in place of
// Wine's own in the system folder of the test's prefix.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    const char* log = std::getenv("FLYVANE_FAKE_NETSH_LOG");
    if (log == nullptr) {
        return 1;
    }
    FILE* f = std::fopen(log, "ab");
    if (f == nullptr) {
        return 1;
    }
    char line[8192] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, ::GetCommandLineW(), -1, line, sizeof line, nullptr, nullptr);
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
    return 0;
}
