// Runs under Wine in the VM, started by vm_joystick: the "Flyvane RC"
// joystick as a Windows game reads it, through DirectInput 8 and winmm,
// and what XInput says of it. It answers on its standard output, one line
// per request read from its standard input:
//
//   (at start)  "info ..." lines about the device, then "ready" or "error ..."
//   "read"      "state di X Y Z RX RY RZ S0 S1 BUTTONS mm X Y Z R U V BUTTONS"
//   "quit"      ends
//
// The judging is vm_joystick's; this program only reports.

#define DIRECTINPUT_VERSION 0x0800
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <dinput.h>
#include <mmsystem.h>
#include <xinput.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Both pointers are filled by openDirectInput, and readState uses device without a null check, so
// it may run only after that call has returned true.
IDirectInput8W* input = nullptr;
IDirectInputDevice8W* device = nullptr;
// Zero is a valid winmm id, so this means something only once winmmFound is true.
UINT winmmId = 0;
bool winmmFound = false;

// Each line is flushed at once because stdout is usually block-buffered when it is a pipe, and a
// reader waiting for an answer would otherwise hang.
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Converts to UTF-8. The size passed is one byte short of the zeroed buffer, so the last byte
// stays zero and the result is terminated even if the text does not fit.
std::string narrow(const wchar_t* text) {
    char out[MAX_PATH * 2] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out - 1, nullptr, nullptr);
    return out;
}

struct Found {
    int count = 0;
    GUID instance{};
    std::wstring name;
};

BOOL CALLBACK onDevice(const DIDEVICEINSTANCEW* instance, void* context) {
    auto* found = static_cast<Found*>(context);
    say("info di-device \"%s\" type 0x%lx", narrow(instance->tszInstanceName).c_str(),
        static_cast<unsigned long>(instance->dwDevType));
    // The post-increment tests the old count, so the first device is kept while later ones are
    // only counted. With two controllers, count ends at 2 and instance is still the first.
    if (found->count++ == 0) {
        found->instance = instance->guidInstance;
        found->name = instance->tszInstanceName;
    }
    // Carrying on lets di-count cover all attached controllers, not just the chosen one.
    return DIENUM_CONTINUE;
}

// DirectInput's game controllers, waiting for winebus to list the device.
bool openDirectInput(DWORD waitMs) {
    if (FAILED(DirectInput8Create(GetModuleHandleW(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                  reinterpret_cast<void**>(&input), nullptr))) {
        say("error DirectInput8Create");
        return false;
    }
    Found found;
    const DWORD start = GetTickCount();
    for (;;) {
        // The callback adds to what it is given, so each round must start from zero.
        found = Found{};
        input->EnumDevices(DI8DEVCLASS_GAMECTRL, onDevice, &found, DIEDFL_ATTACHEDONLY);
        // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
        // 0x10 gives 32 ms. Testing after the enumeration means at least one attempt is made,
        // however short the wait.
        if (found.count > 0 || GetTickCount() - start > waitMs) {
            break;
        }
        Sleep(100);
    }
    say("info di-count %d", found.count);
    if (found.count == 0) {
        say("error no game controller in DirectInput");
        return false;
    }
    // The data format has to be set before Acquire, and it must match the DIJOYSTATE2 that
    // readState passes in. The axis offsets below refer to the same layout.
    if (FAILED(input->CreateDevice(found.instance, &device, nullptr)) ||
        FAILED(device->SetDataFormat(&c_dfDIJoystick2))) {
        say("error CreateDevice");
        return false;
    }
    DIDEVCAPS caps{};
    caps.dwSize = sizeof caps;
    device->GetCapabilities(&caps);
    say("info di-caps axes %lu buttons %lu povs %lu", static_cast<unsigned long>(caps.dwAxes),
        static_cast<unsigned long>(caps.dwButtons), static_cast<unsigned long>(caps.dwPOVs));
    const struct {
        const char* name;
        DWORD offset;
    } axes[] = {{"X", DIJOFS_X},   {"Y", DIJOFS_Y},   {"Z", DIJOFS_Z},          {"RX", DIJOFS_RX},
                {"RY", DIJOFS_RY}, {"RZ", DIJOFS_RZ}, {"S0", DIJOFS_SLIDER(0)}, {"S1", DIJOFS_SLIDER(1)}};
    for (const auto& axis : axes) {
        DIPROPRANGE range{};
        // DirectInput checks both sizes: the first is the whole DIPROPRANGE, the second only its
        // header.
        range.diph.dwSize = sizeof range;
        range.diph.dwHeaderSize = sizeof range.diph;
        range.diph.dwObj = axis.offset;
        range.diph.dwHow = DIPH_BYOFFSET;
        // The query fails for an axis the device lacks, which is reported as "none" and is not an
        // error.
        if (SUCCEEDED(device->GetProperty(DIPROP_RANGE, &range.diph))) {
            say("info di-range %s %ld %ld", axis.name, range.lMin, range.lMax);
        } else {
            say("info di-range %s none", axis.name);
        }
    }
    if (FAILED(device->Acquire())) {
        say("error Acquire");
        return false;
    }
    return true;
}

void openWinmm() {
    const UINT count = joyGetNumDevs();
    // The count is of the slots winmm supports, not of joysticks present, so empty ids are skipped
    // and the loop goes on past gaps.
    for (UINT id = 0; id < count; ++id) {
        JOYCAPSW caps{};
        if (joyGetDevCapsW(id, &caps, sizeof caps) != JOYERR_NOERROR) {
            continue;
        }
        say("info mm-caps id %u \"%s\" axes %u of %u buttons %u caps 0x%x x %u..%u y %u..%u z %u..%u r %u..%u "
            "u %u..%u v %u..%u",
            id, narrow(caps.szPname).c_str(), caps.wNumAxes, caps.wMaxAxes, caps.wNumButtons, caps.wCaps,
            caps.wXmin, caps.wXmax, caps.wYmin, caps.wYmax, caps.wZmin, caps.wZmax, caps.wRmin, caps.wRmax,
            caps.wUmin, caps.wUmax, caps.wVmin, caps.wVmax);
        if (!winmmFound) {
            winmmFound = true;
            winmmId = id;
        }
    }
    say("info mm-found %d", winmmFound ? 1 : 0);
}

void reportXInput() {
    int connected = 0;
    for (DWORD user = 0; user < XUSER_MAX_COUNT; ++user) {
        XINPUT_STATE state{};
        connected += XInputGetState(user, &state) == ERROR_SUCCESS;
    }
    say("info xinput-connected %d", connected);
}

void readState() {
    DIJOYSTATE2 state{};
    device->Poll();
    if (FAILED(device->GetDeviceState(sizeof state, &state))) {
        // Access to the device can be lost, so it is acquired again for the next request. This one
        // still gets its single line, "state none".
        device->Acquire();
        say("state none");
        return;
    }
    unsigned long buttons = 0;
    for (int i = 0; i < 32; ++i) {
        // A pressed button has its high bit set. Buttons 0 and 3 held give 1 + 8 = 9. Only the
        // first 32 buttons are reported, as many as a Windows unsigned long holds.
        buttons |= (state.rgbButtons[i] & 0x80) ? 1ul << i : 0;
    }
    JOYINFOEX info{};
    // joyGetPosEx needs the size and the flags filled in beforehand; the flags select which fields
    // it returns.
    info.dwSize = sizeof info;
    info.dwFlags = JOY_RETURNALL;
    const bool mm = winmmFound && joyGetPosEx(winmmId, &info) == JOYERR_NOERROR;
    // When winmm gives no reading, its axes are -1 and its buttons 0, so the line keeps the same
    // number of fields.
    say("state di %ld %ld %ld %ld %ld %ld %ld %ld %lu mm %ld %ld %ld %ld %ld %ld %lu", state.lX, state.lY, state.lZ,
        state.lRx, state.lRy, state.lRz, state.rglSlider[0], state.rglSlider[1], buttons,
        mm ? static_cast<long>(info.dwXpos) : -1L, mm ? static_cast<long>(info.dwYpos) : -1L,
        mm ? static_cast<long>(info.dwZpos) : -1L, mm ? static_cast<long>(info.dwRpos) : -1L,
        mm ? static_cast<long>(info.dwUpos) : -1L, mm ? static_cast<long>(info.dwVpos) : -1L,
        mm ? static_cast<unsigned long>(info.dwButtons) : 0ul);
}

}  // namespace

int main(int argc, char** argv) {
    // The optional argument is the longest wait for a controller in milliseconds, so "5000" means
    // five seconds.
    const DWORD waitMs = argc > 1 ? static_cast<DWORD>(std::atoi(argv[1])) : 30000;
    if (!openDirectInput(waitMs)) {
        return 1;
    }
    openWinmm();
    reportXInput();
    say("ready");
    char line[64];
    // End of input stops the loop just as "quit" does, so the program does not outlive a closed
    // pipe.
    while (std::fgets(line, sizeof line, stdin)) {
        // Comparing four characters ignores the newline fgets leaves in the line. Unknown requests
        // get no answer.
        if (std::strncmp(line, "read", 4) == 0) {
            readState();
        } else if (std::strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    // Teardown runs in reverse order of setup: the device is unacquired and released before the
    // interface that created it.
    device->Unacquire();
    device->Release();
    input->Release();
    return 0;
}
