#pragma once
// Helpers for driving the real desktop program: child processes, a private
// X server with a window manager, X11 command-line tools, loopback sockets
// and a minimal WebSocket client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, Millis timeout, Millis step = 50ms);

// The environment of this process with some variables set or removed
// (an empty optional removes the variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environmentWith(const EnvChanges& changes);

class Process {
public:
    // Starts `argv` with `env`; stdout and stderr go to the given files
    // (/dev/null when empty). `keepFd` is handed to the child as fd 3.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& stdoutFile = {}, const std::filesystem::path& stderrFile = {},
            int keepFd = -1);
    ~Process();  // kills and reaps a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return childPid; }
    bool running();
    void signal(int sig);
    // Exit status once the child has ended: the exit code, or 128 + signal.
    std::optional<int> waitExit(Millis timeout);

private:
    int childPid = -1;
    std::optional<int> status;
};

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs a short command to its end, stdout captured; stderr dropped.
CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  Millis timeout = 10s);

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

// A fresh directory under the system's temp folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text);

// Two consecutive free loopback ports, p and p + 1 (p below 65000).
std::uint16_t freePortPair();

// A listening TCP socket on 0.0.0.0:port; closed by the destructor.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
};

bool canConnect(std::uint16_t port);

// GET on 127.0.0.1; status code and body, status 0 when nothing answered.
struct HttpResult {
    int status = 0;
    std::string body;
};
HttpResult httpGet(std::uint16_t port, const std::string& path);

// Blocking WebSocket client for text frames, enough for /ws/controller and
// /ws/game.
class WebSocketClient {
public:
    bool connect(std::uint16_t port, const std::string& path);
    bool sendText(const std::string& text);
    // Next text message, or nothing within the timeout.
    std::optional<std::string> receiveText(Millis timeout);
    // The server sent a close frame or ended the connection.
    bool closedByPeer() const { return peerClosed; }
    ~WebSocketClient();

private:
    bool readExact(char* out, std::size_t n, Millis timeout);
    int fd = -1;
    std::string pending;
    bool peerClosed = false;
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
