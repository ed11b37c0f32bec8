/*
 * Turns the window's state and the time since its last frame into a wait, never a negative one.
 */
#include "app/gui/frame_pacing.hpp"

#include <algorithm>

namespace rc::app {

std::optional<double> frameDelay(const FrameTiming& t) {
    if (t.minimised) {
        return std::nullopt;
    }
    const double period = t.inputPending || t.controllerActive ? kBusyFrameSeconds : kIdleFrameSeconds;
    return std::max(0.0, period - t.sinceLastFrame);
}

}  // namespace rc::app
