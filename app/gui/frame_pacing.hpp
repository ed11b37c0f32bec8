#pragma once
// When the window draws its next frame. The dashboard runs beside a game, so
// it draws only when something can have changed: at once after input or a
// wake-up from another thread, at most 60 times a second while a controller
// streams, a few times a second otherwise (the age text and the dots), and
// not at all while minimised. No window here.

#include <optional>

namespace rc::app {

inline constexpr double kBusyFrameSeconds = 1.0 / 60;  // controller active, or input being handled
inline constexpr double kIdleFrameSeconds = 0.25;
// The GUI settles a click or a key over a few frames (hover, press, release).
inline constexpr int kFramesAfterInput = 3;

struct FrameTiming {
    bool minimised = false;
    bool controllerActive = false;
    bool inputPending = false;  // input, a wake-up or the frames that follow one
    double sinceLastFrame = 0;  // seconds
};

// Seconds to wait before the next frame, 0 to draw now; nothing to wait for
// events alone.
std::optional<double> frameDelay(const FrameTiming& timing);

}  // namespace rc::app
