/*
 * Starts a throwaway X server and window manager, then answers questions about windows by running
 * command-line X tools against it and parsing their text output. Construction runs in a fixed
 * order: Xvfb reports its display number through a pipe, that number becomes the DISPLAY in env(),
 * and openbox starts with it. Window queries pass through x(), so they depend on that stored name.
 * The free functions stand apart from the session: one looks for a socket name in /proc, the other
 * turns a PNG into raw pixels.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace desktop_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- X session -------------------------------------------------------------

XSession::XSession(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // -displayfd: the server picks a free display number and writes it to
    // the pipe once it accepts connections.
    xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten",
                                          "tcp", "-noreset"},
                 environmentWith({}), fs::path{}, fs::path{}, rc::test::ChildOptions{.keepFd = fds[1]});
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 15s;
    // The number may arrive in pieces, so reading goes on until the newline. Polling in 100 ms
    // slices lets the deadline be checked while Xvfb is silent.
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = ::read(fds[0], c, sizeof c);
            // Zero is end of file: this process has already closed its write end, so an Xvfb that
            // exits early ends the wait at once.
            if (n <= 0) {
                break;
            }
            number.append(c, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    // Leaves ready false; the destructor still stops the Xvfb that was started.
    if (number.find('\n') == std::string::npos) {
        return;
    }
    // "99\n" becomes ":99". This must be set before env() is called for openbox below.
    name = ":" + number.substr(0, number.find('\n'));

    wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env());
    ready = waitFor(
        [this] {
            return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        },
        15s, 50ms);
}

// The window manager goes first because it is a client of the X server.
XSession::~XSession() {
    if (wm) {
        wm->signal(SIGTERM);
        wm->waitExit(2s);
    }
    if (xvfb) {
        xvfb->signal(SIGTERM);
        xvfb->waitExit(5s);
    }
}

std::vector<std::string> XSession::env() const {
    // The program does not read these; they keep Mesa's software renderer
    // from spreading over every core of a shared machine.
    return environmentWith({{"DISPLAY", name}, {"WAYLAND_DISPLAY", std::nullopt}, {"LP_NUM_THREADS", "1"}});
}

namespace {

// Base 0 accepts both xprop's hexadecimal and xdotool's decimal: "0x400007" and "4194311" give the
// same id. Text without a number gives 0.
unsigned long parseWindowId(const std::string& text) {
    return text.empty() ? 0 : std::strtoul(text.c_str(), nullptr, 0);
}

// "... window id # 0x400007, 0x600003" → the ids.
std::vector<unsigned long> windowIds(const std::string& xpropLine) {
    std::vector<unsigned long> ids;
    const auto hash = xpropLine.find('#');
    if (hash == std::string::npos) {
        return ids;
    }
    std::stringstream in(xpropLine.substr(hash + 1));
    std::string item;
    while (std::getline(in, item, ',')) {
        ids.push_back(parseWindowId(item.substr(item.find_first_not_of(' '))));
    }
    return ids;
}

}  // namespace

// xdotool matches the name as a regular expression; the anchors exclude titles that merely contain
// this one.
unsigned long XSession::findWindow(const std::string& title) const {
    const CommandResult r = x({"xdotool", "search", "--name", "^" + title + "$"});
    return parseWindowId(r.out.substr(0, r.out.find('\n')));
}

std::string XSession::windowState(unsigned long window) const {
    const std::string out = x({"xprop", "-id", std::to_string(window), "WM_STATE"}).out;
    const std::string key = "window state: ";
    const auto at = out.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size();
    // With no newline after the state, the count is large enough to take the rest of the text.
    return out.substr(start, out.find('\n', start) - start);
}

unsigned long XSession::activeWindow() const {
    const std::vector<unsigned long> ids = windowIds(x({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out);
    return ids.empty() ? 0 : ids.front();
}

unsigned long XSession::topmostClient() const {
    // The window manager lists clients from bottom to top, so the last is the topmost.
    const std::vector<unsigned long> ids = windowIds(x({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out);
    return ids.empty() ? 0 : ids.back();
}

bool XSession::saveScreenshot(unsigned long window, const fs::path& file) const {
    return x({"/usr/bin/import", "-window", std::to_string(window), file.string()}).exitCode == 0 &&
           fs::exists(file);
}

bool instanceLockHeld() {
    // Abstract Unix sockets show up in /proc/net/unix with a leading '@'.
    const std::string name = "@flyvane-server." + std::to_string(::getuid());
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line)) {
        // The socket name is the last column, so only the line's end is compared, for user 1000
        // with "@flyvane-server.1000".
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
            return true;
        }
    }
    return false;
}

long RgbImage::count(unsigned char r, unsigned char g, unsigned char b) const {
    long n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b ? 1 : 0;
    }
    return n;
}

RgbImage loadRgb(const fs::path& png) {
    RgbImage image;
    const CommandResult r =
        run({"/usr/bin/convert", png.string(), "-depth", "8", "ppm:-"}, environmentWith({}), 20s);
    // Binary PPM: "P6\n<w> <h>\n255\n" then the pixels.
    std::istringstream in(r.out);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.width >> image.height >> maxValue;
    // Consumes exactly one separator after 255. Skipping whitespace here could swallow pixel bytes
    // that have the same values.
    in.get();
    // If convert writes nothing, magic stays empty and the caller gets an image of width 0.
    if (magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0) {
        return {};
    }
    const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 3;
    const std::size_t offset = static_cast<std::size_t>(in.tellg());
    // A 2x1 image has an 11-byte header and 6 pixel bytes, so fewer than 17 bytes means truncated
    // output.
    if (r.out.size() < offset + bytes) {
        return {};
    }
    image.rgb.assign(r.out.begin() + static_cast<std::ptrdiff_t>(offset),
                     r.out.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    return image;
}

}  // namespace desktop_test
