/*
 * Reads the clipboard by asking its owner over a separate X connection. A never-mapped window
 * receives the answer, and both are closed before the text is returned.
 */
#include "clipboard.hpp"

#include "tests/support/eventually.hpp"

#include <X11/Xlib.h>

namespace desktop_test {

std::optional<std::string> readClipboard(const std::string& display, std::chrono::milliseconds timeout) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(d, "FLYVANE_TEST_CLIPBOARD", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False), property, w,
                      CurrentTime);
    XFlush(d);
    XEvent event{};
    // The owner answers with an event, so the queue is polled every 20 ms until the timeout.
    const bool answered = rc::test::eventually(
        [&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &event) != 0; }, timeout,
        std::chrono::milliseconds(20));
    std::optional<std::string> text;
    // An answer without a property means that the owner refused the conversion.
    if (answered && event.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so up to 4 MiB are read; items then gives the bytes of
        // 8-bit text.
        if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            text = std::string(reinterpret_cast<const char*>(data), items);
        }
        if (data != nullptr) {
            XFree(data);
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

}  // namespace desktop_test
