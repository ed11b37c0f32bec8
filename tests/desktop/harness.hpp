#pragma once
// Helpers for driving the real desktop program: a private X server with a
// window manager, X11 command-line tools and screenshots. Processes, files,
// ports and clients come from the shared test support, under the names the
// desktop tests use.

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Runs `step` every `period` on a thread of its own until it returns false
// or stop() is called. The destructor stops and joins it too, so that an
// assertion returning early never leaves a joinable thread behind (which
// would end the test process without tearing anything down).
class Repeating {
public:
    Repeating(std::function<bool()> step, Millis period)
        : thread([step = std::move(step), period](const std::stop_token& stopToken) {
              while (!stopToken.stop_requested() && step()) {
                  std::this_thread::sleep_for(period);
              }
          }) {}
    void stop() {
        thread.request_stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    std::jthread thread;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& condition, Millis timeout, Millis step = 50ms) {
    return rc::test::eventually(condition, timeout, step);
}

using rc::test::CommandResult;
using rc::test::EnvChanges;
using rc::test::environmentWith;
using rc::test::Process;
using rc::test::run;

// A private X server (Xvfb with its own free display number) plus openbox.
class XSession {
public:
    explicit XSession(const std::string& screen = "1280x800x24");
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return ready; }
    const std::string& display() const { return name; }
    std::vector<std::string> env() const;  // this process's, with DISPLAY set
    CommandResult x(const std::vector<std::string>& argv) const { return run(argv, env()); }

    // First top-level window whose title is exactly `title`; 0 when none.
    unsigned long findWindow(const std::string& title) const;
    std::string windowState(unsigned long window) const;  // "Normal", "Iconic" or ""
    unsigned long activeWindow() const;
    unsigned long topmostClient() const;  // last in _NET_CLIENT_LIST_STACKING
    bool saveScreenshot(unsigned long window, const std::filesystem::path& file) const;

private:
    std::optional<Process> xvfb;
    std::optional<Process> wm;
    std::string name;
    bool ready = false;
};

using rc::test::canConnect;
using rc::test::readFile;
using rc::test::TempDir;
using rc::test::writeFile;

// Two consecutive ports that the program's trial bind on every interface
// finds free, p and p + 1.
inline std::uint16_t freePortPair() { return rc::test::freePortRange(2, "0.0.0.0"); }

// Holds a port on every interface, as another program would.
struct PortHolder : rc::test::PortHolder {
    explicit PortHolder(std::uint16_t port) : rc::test::PortHolder(port, "0.0.0.0") {}
};

// GET on 127.0.0.1; status code and body, status 0 when nothing answered.
struct HttpResult {
    int status = 0;
    std::string body;
};
inline HttpResult httpGet(std::uint16_t port, const std::string& path) {
    const rc::test::HttpResult result = rc::test::httpGet(port, path);
    return {static_cast<int>(result.status), result.body};
}

// The shared client behind the calls the desktop tests make.
class WebSocketClient {
public:
    bool connect(std::uint16_t port, const std::string& path) {
        client = rc::test::WebSocketClient::connect(port, path);
        return client != nullptr;
    }
    bool sendText(const std::string& text) { return client && client->send(text); }
    // Next text message, or nothing within the timeout.
    std::optional<std::string> receiveText(Millis timeout) {
        return client ? client->nextText(timeout) : std::nullopt;
    }
    // The server sent a close frame or ended the connection.
    bool closedByPeer() const { return client && client->isClosed(); }

private:
    std::unique_ptr<rc::test::WebSocketClient> client;
};

// Whether the user's single-instance lock is held by some process right now.
bool instanceLockHeld();

// Pixels of a PNG as 8-bit RGB, read with ImageMagick.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    long count(unsigned char r, unsigned char g, unsigned char b) const;
};
RgbImage loadRgb(const std::filesystem::path& png);

}  // namespace desktop_test
