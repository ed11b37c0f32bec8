// Linux virtual joystick: one uinput device.

#include "app/platform/platform.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace rc::app::platform {

namespace {

// Slot i of the frame on the i-th code in the kernel's order, so every
// reader numbers them alike; Wine's winmm takes its X, Y, Z, R from X, Y,
// Z, RZ and U, V from the slider and RX, so the four sticks, on X, Y, Z and
// RX, are what every reader shows.
constexpr std::array<std::uint16_t, kMaxJoystickAxes> kAxisCodes{
    ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_THROTTLE, ABS_RUDDER};

// The joystick's own 16 buttons, then the extra range: every reader lists
// buttons in code order, so button i stays number i.
constexpr std::size_t kJoystickRangeButtons = BTN_DEAD - BTN_TRIGGER + 1;
// Both ranges together must give exactly one code per allowed button: 16 + 40 = 56. Raising
// kMaxJoystickButtons without another range of codes stops the build here, before buttonCode could
// run past BTN_TRIGGER_HAPPY40.
static_assert(kJoystickRangeButtons + (BTN_TRIGGER_HAPPY40 - BTN_TRIGGER_HAPPY1 + 1) == kMaxJoystickButtons);

// Index 15 gives BTN_DEAD, the last of the first range; index 16 gives BTN_TRIGGER_HAPPY1 and
// index 55 BTN_TRIGGER_HAPPY40. The index is not checked here, so callers keep it below
// kMaxJoystickButtons.
std::uint16_t buttonCode(std::size_t index) {
    return static_cast<std::uint16_t>(index < kJoystickRangeButtons ? BTN_TRIGGER + index
                                                                    : BTN_TRIGGER_HAPPY1 + (index - kJoystickRangeButtons));
}

// Sorts an errno from opening /dev/uinput into the causes a user can act on. Failures after the
// open do not come through here; create reports them as failed.
JoystickError openError(int number) {
    switch (number) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return JoystickError::missing;
        case EACCES:
        case EPERM:
        case EROFS:
            return JoystickError::permission;
        default:
            return JoystickError::failed;
    }
}

// The event node of a device the kernel named `sysname` ("input23"): its
// numbers vary, so they are looked up by name.
std::string eventNode(const std::string& sysname) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path("/sys/devices/virtual/input") / sysname;
    // With the error code passed in, a folder that cannot be opened gives an empty iteration
    // instead of an exception, and the result is then an empty string.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("event")) {
            return "/dev/input/" + name;
        }
    }
    return {};
}

// Only an interrupted write is tried again. A short write counts as failure, and so does EAGAIN,
// which the non-blocking descriptor can return, so a caller is never held up here.
bool writeAll(int fd, const void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n) == size;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

bool virtualJoystickSupported() { return true; }

JoystickSystem joystickSystem() { return JoystickSystem::uinput; }

// The descriptor is all a uinput device needs.
struct VirtualJoystick::Driver {};

VirtualJoystick::VirtualJoystick() = default;

VirtualJoystick::~VirtualJoystick() { destroy(); }

bool VirtualJoystick::create(const JoystickLayout& layout) {
    // The old device goes first, even if the new layout is then refused: after any failure no
    // device exists and fd is -1.
    destroy();
    lastError = JoystickError::none;
    lastErrno = 0;
    // The error number comes in as an argument because the close in here may overwrite errno.
    const auto fail = [this](JoystickError error, int number, int descriptor) {
        lastError = error;
        lastErrno = number;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return false;
    };
    // These limits keep the later indexing of kAxisCodes and `pressed` within bounds, and the
    // shift by the button number below 64.
    if (layout.axes.size() > kMaxJoystickAxes || layout.buttons > kMaxJoystickButtons) {
        return fail(JoystickError::failed, EINVAL, -1);
    }
    // The device lasts no longer than its open descriptor. Close-on-exec keeps a started program
    // from inheriting a copy that would hold the device open.
    const int descriptor = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        const int number = errno;
        return fail(openError(number), number, -1);
    }
    const auto control = [descriptor](unsigned long request, auto argument) {
        return ::ioctl(descriptor, request, argument) == 0;
    };
    // The kernel accepts these settings only before UI_DEV_CREATE. From here on `ok` stops every
    // further ioctl after the first failure, so errno still belongs to that failure when it is
    // read below.
    bool ok = control(UI_SET_EVBIT, EV_SYN) && control(UI_SET_EVBIT, EV_KEY) && control(UI_SET_EVBIT, EV_ABS);
    for (std::size_t i = 0; ok && i < layout.buttons; ++i) {
        ok = control(UI_SET_KEYBIT, static_cast<int>(buttonCode(i)));
    }
    for (std::size_t i = 0; ok && i < layout.axes.size(); ++i) {
        uinput_abs_setup axis{};
        axis.code = kAxisCodes[i];
        axis.absinfo.minimum = layout.axisMin;
        axis.absinfo.maximum = layout.axisMax;
        // The start position is part of the axis set-up, so axes need no report after creation,
        // unlike pressed buttons.
        axis.absinfo.value = layout.axes[i];
        ok = control(UI_SET_ABSBIT, static_cast<int>(kAxisCodes[i])) && control(UI_ABS_SETUP, &axis);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = layout.vendor;
    setup.id.product = layout.product;
    setup.id.version = layout.version;
    // The structure starts zeroed and its last byte is never written, so a name that is too long
    // is cut but still terminated.
    std::strncpy(setup.name, layout.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && control(UI_DEV_SETUP, &setup) && control(UI_DEV_CREATE, 0);
    if (!ok) {
        const int number = errno;
        return fail(JoystickError::failed, number, descriptor);
    }
    // Set only once the device exists, since exists, write and destroy all go by fd.
    fd = descriptor;
    char sysname[64] = {};
    // This request returns a length on success, not 0, so `control` would take it for a failure.
    // If it fails, the device still works and only its node path stays empty.
    if (::ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) >= 0) {
        nodePath = eventNode(sysname);
    }
    // Buttons start released; any other start is one report.
    std::array<JoystickChange, kMaxJoystickButtons> pressed{};
    std::size_t count = 0;
    // Bits at or above layout.buttons are ignored. With 3 buttons and pressed = 5 (binary 101),
    // buttons 0 and 2 are collected and count becomes 2.
    for (std::size_t i = 0; i < layout.buttons; ++i) {
        if ((layout.pressed >> i) & 1u) {
            pressed[count++] = {JoystickChange::Kind::button, static_cast<std::uint8_t>(i), 1};
        }
    }
    write(pressed.data(), count);
    return true;
}

bool VirtualJoystick::write(const JoystickChange* changes, std::size_t count) {
    if (fd < 0) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // One report: every change, then its end, in one write.
    std::array<input_event, kMaxJoystickAxes + kMaxJoystickButtons + 1> events{};
    // The last slot is kept for the closing SYN_REPORT, which leaves room for 8 + 56 = 64 changes.
    if (count > events.size() - 1) {
        return false;
    }
    // Every change is translated and checked before anything is sent, so one index out of range
    // refuses the whole report and the device keeps its state.
    for (std::size_t i = 0; i < count; ++i) {
        const JoystickChange& change = changes[i];
        input_event& event = events[i];
        if (change.kind == JoystickChange::Kind::axis) {
            if (change.index >= kMaxJoystickAxes) {
                return false;
            }
            event.type = EV_ABS;
            event.code = kAxisCodes[change.index];
        } else {
            if (change.index >= kMaxJoystickButtons) {
                return false;
            }
            event.type = EV_KEY;
            event.code = buttonCode(change.index);
        }
        event.value = change.value;
    }
    events[count].type = EV_SYN;
    events[count].code = SYN_REPORT;
    // Two changes make three events, the third being the end of the report that lets readers take
    // them as one update.
    return writeAll(fd, events.data(), (count + 1) * sizeof(input_event));
}

void VirtualJoystick::destroy() {
    if (fd < 0) {
        return;
    }
    ::ioctl(fd, UI_DEV_DESTROY);
    ::close(fd);
    // The kernel may hand the same descriptor number out again, so it must be forgotten here; a
    // second call would otherwise close somebody else's file.
    fd = -1;
    nodePath.clear();
}

bool runAsAdministrator(const std::string&, const std::string&) { return false; }

}  // namespace rc::app::platform
