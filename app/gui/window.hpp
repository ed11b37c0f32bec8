#pragma once
// The window back end: the native window and its GL 3.3 core context, the
// icons, the GUI library's set-up and style, and the frame loop. It knows
// nothing of what is drawn. Main thread only.

#include <atomic>
#include <functional>

struct GLFWwindow;

namespace rc::app {

class Window {
public:
    Window() = default;
    ~Window();  // close
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Window, context, icons, GUI and style. False when the window system or
    // the context is not available; nothing stays open then.
    bool open();

    // Frames until the window is closed or `stop` is set. `betweenFrames`
    // runs after the events of each frame, `draw` between the GUI's new
    // frame and its render.
    void run(const std::atomic<bool>& stop, const std::function<void()>& betweenFrames,
             const std::function<void()>& draw);

    // Back from the task bar and to the front.
    void bringForward();

    // GUI, window and window system; does nothing when none is open. Delete
    // the textures first: their context goes with the window.
    void close();

    bool isOpen() const { return window != nullptr; }

private:
    GLFWwindow* window = nullptr;
};

}  // namespace rc::app
