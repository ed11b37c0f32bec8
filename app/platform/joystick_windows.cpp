// Windows has no virtual joystick without a kernel driver of its own (see
// docs/virtual-joystick-windows.md): every request says so.

#include "app/platform/platform.hpp"

namespace rc::app::platform {

bool virtualJoystickSupported() { return false; }

VirtualJoystick::~VirtualJoystick() { destroy(); }

bool VirtualJoystick::create(const JoystickLayout&) {
    lastError = JoystickError::unsupported;
    lastErrno = 0;
    return false;
}

bool VirtualJoystick::write(const JoystickChange*, std::size_t) { return false; }

void VirtualJoystick::destroy() { nodePath.clear(); }

}  // namespace rc::app::platform
