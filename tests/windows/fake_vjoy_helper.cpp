// A DLL the fake vJoyInterface.dll imports, kept in the fake's own folder as
// a real install keeps its DLL's dependencies: the fake records which copy
// the loader took, so a test sees that one planted beside the program is
// never it.

#include <windows.h>

namespace {

HMODULE self = nullptr;

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
    }
    return TRUE;
}

// This copy's full path, as GetModuleFileNameW gives it.
__declspec(dllexport) DWORD fakeVJoyHelperPath(wchar_t* path, DWORD size) {
    return ::GetModuleFileNameW(self, path, size);
}

}  // extern "C"
