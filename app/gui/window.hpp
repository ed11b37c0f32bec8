#pragma once
// The window back end: the native window and its GL 3.3 core context, the
// icons, the GUI library's set-up, font and style at the screen's scale, and
// the paced frame loop. It knows nothing of what is drawn. Main thread only,
// except FrameWaker::wake.

#include "app/gui/view.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct GLFWwindow;

struct ImFont;

namespace rc::app {

// Wakes the frame loop from any thread (a presence change, a raise request,
// a stop signal, a new address), so that it can sleep between frames. Safe to
// call before the window opens and after it closes: it then only notes the
// request.
class FrameWaker {
public:
    void wake();
    bool take();  // main thread: whether a wake-up came since the last take

private:
    friend class Window;
    void setLive(bool live);  // with the window system up / about to go down

    std::mutex lock;
    bool live = false;
    std::atomic<bool> woken{false};
};

// What the frame loop has done so far. The window tests read it to see that
// a minimised window waits for events instead of spinning.
struct LoopCounts {
    std::uint64_t wakesWhileMinimised = 0;  // event waits begun while minimised
    std::uint64_t frames = 0;               // frames drawn
};

class Window {
public:
    explicit Window(FrameWaker& waker) : waker(waker) {}
    ~Window();  // close
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Window at the monitor's content scale, context, icons, GUI, font and
    // style. False when the window system or the context is not available;
    // nothing stays open then.
    bool open();

    // Frames until the window is closed or `stop` is set. `betweenFrames`
    // runs each time the loop wakes, `draw` between the GUI's new frame and its
    // render; `busy` tells whether a controller streams (frames at 60 a
    // second instead of a few).
    void run(const std::atomic<bool>& stop, const std::function<void()>& betweenFrames,
             const std::function<void()>& draw, const std::function<bool()>& busy);

    // Back from the task bar and to the front.
    void bringForward();

    // GUI, window and window system; does nothing when none is open. Delete
    // the textures first: their context goes with the window.
    void close();

    bool isOpen() const { return window != nullptr; }

    const LoopCounts& loopCounts() const { return counts; }

    // Sizes at the current content scale.
    const Layout& layout() const { return current; }

    // The large font (Layout::codeFontSize) for the pairing code.
    ImFont* codeFont() const { return bigFont; }

private:
    static Window* of(GLFWwindow* window);
    void applyScale(float scale);  // outside a frame
    void drawOneFrame(const std::function<void()>& draw);
    bool minimised() const;

    FrameWaker& waker;
    GLFWwindow* window = nullptr;
    Layout current;
    ImFont* bigFont = nullptr;
    Rgba background = kClearColour;  // the style's window background over the clear colour
    bool inputSeen = true;      // set by the window's event callbacks
    bool scaleChanged = false;  // likewise
    LoopCounts counts;
};

}  // namespace rc::app
