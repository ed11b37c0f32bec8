// Runs inside the VM (tests/vm/vm_test.py boots it in a Debian 12 root with
// udevd running, as root, with only loopback): the relay's virtual joystick
// read back the way games read it, through evdev, joydev and SDL2, and with
// --wine-reader under Wine through DirectInput 8 and winmm (the reader,
// wine_joystick.exe, reports; the judging is here), laid out as a radio,
// with the failsafe and the messages to the relay's permission lines; and
// with --bench, the figures: controller-to-joystick against
// controller-to-game latency, and the relay's CPU with the joystick on and
// off.
//
//   flyvane_vm_joystick --relay PATH --uinput-module PATH [--wine-reader EXE] [--bench]
//
// Exit status 0 when every check holds. The WebSocket clients are minimal
// and blocking on purpose: nothing else runs in the VM to disturb timing.

#include <SDL2/SDL.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/joystick.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Counted by CHECK and turned into the exit status by main. It is a plain int, so CHECK stays on
// the main thread; bench's reader threads report through an atomic flag instead.
int failures = 0;

// Flushes each line, so what was reported is out even if the VM stops right after. It also ends
// the line that CHECK begins without a newline.
void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A failed check is counted and the run goes on, so one run can report several. The condition is
// evaluated once, the message arguments only on failure.
#define CHECK(cond, ...)                                                 \
    do {                                                                 \
        if (!(cond)) {                                                   \
            ++failures;                                                  \
            std::printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            note(__VA_ARGS__);                                           \
        }                                                                \
    } while (0)

// Generous: the VM runs under TCG on a machine that may be busy.
constexpr auto kWait = 10s;

constexpr int kAxisMax = 32767;
// The device's axes, slot by slot, and which phone axis each carries with
// which sign: a radio's AETR on X, Y, Z, RX (roll, pitch, throttle, yaw),
// the throttle down and the sticks' back and left at the minimum. The page
// gives right +1 and screen-up -1, and the throttle fully down +1.
constexpr std::array<std::uint16_t, 8> kAxisCodes{ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_THROTTLE, ABS_RUDDER};
constexpr std::array<std::size_t, 8> kPhoneAxisOf{2, 3, 1, 0, 4, 5, 6, 7};
constexpr std::array<int, 8> kSignOf{1, -1, -1, 1, 1, 1, 1, 1};
constexpr std::size_t kThrottleSlot = 2;
// A few steps inside the low end, so that SDL never takes it for a
// trigger's rest.
constexpr int kFailsafeThrottle = -32767 + 8;
// Two runs of 16 codes, for i from 0 to 31: button 15 is BTN_TRIGGER + 15, button 16 is
// BTN_TRIGGER_HAPPY1. Counting on past 15 would run into the gamepad codes, which begin at
// BTN_TRIGGER + 16.
std::uint16_t buttonCode(int i) { return static_cast<std::uint16_t>(i < 16 ? BTN_TRIGGER + i : BTN_TRIGGER_HAPPY1 + i - 16); }

// ---- the relay, started the way the lead can extend in one place -------

std::string relayPath;
// Fixed, so only one relay can run at a time: each case ends its own before the next starts.
constexpr std::uint16_t kPort = 8765;

// Every relay of this test starts with these arguments (and the ones a case adds).
std::vector<std::string> relayCommand(bool joystick) {
    // The test's controller brings no pairing code.
    std::vector<std::string> command{relayPath, "--pairing", "off", "--bind", "127.0.0.1", "--port",
                                     std::to_string(kPort)};
    if (joystick) {
        command.push_back("--joystick");
    }
    return command;
}

// One relay process and the pipe that collects both its standard output and its standard error.
// The destructor kills a relay that an early return left running, which frees the port for the
// next case.
struct Relay {
    pid_t pid = -1;
    int out = -1;  // its standard output
    std::string text;

    // uid 0 keeps root; any other runs it as that user.
    explicit Relay(bool joystick, uid_t uid = 0) {
        // O_CLOEXEC closes the pipe's own descriptors at exec, while the copies that dup2 puts on
        // 1 and 2 stay open. If the pipe fails, pid stays -1 and stop() returns -1.
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        const std::vector<std::string> command = relayCommand(joystick);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            // A home per user, made while the child is still root and handed over by chown.
            const std::string home = uid == 0 ? "/tmp/root" : "/tmp/user";
            fs::create_directories(home);
            ::chown(home.c_str(), uid, uid);
            // The group goes first: once the uid is dropped, the process may no longer change its
            // gid. Status 126 marks a failure here and 127 one of execv; wait() returns either.
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            // execv takes non-const pointers but leaves the strings alone. They point into
            // command, so it has to stay unchanged until the exec, and a null pointer ends the
            // list.
            std::vector<char*> argv;
            for (const std::string& a : command) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // With the parent's write end closed, a read returns 0 once the relay has ended, and
        // lineStarting() gives up then instead of waiting out its time.
        out = pipeFds[0];
    }

    // The output up to a line that starts with `prefix`; that line.
    std::optional<std::string> lineStarting(const std::string& prefix) {
        // 30 seconds for the whole search, not for each read.
        const auto end = Clock::now() + kWait * 3;
        for (;;) {
            // The scan starts at the beginning of text each time, so a line printed before the
            // call is found, and a second call with the same prefix gives the same line. A line
            // counts only once its newline has arrived; the next read completes a partial one.
            std::size_t start = 0;
            for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                if (text.compare(start, prefix.size(), prefix) == 0) {
                    return text.substr(start, nl - start);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Returns the relay's exit status, or -1 when none is running. A relay that handles SIGTERM in
    // an orderly way gives 0.
    int stop(int sig = SIGTERM) {
        if (pid <= 0) {
            return -1;
        }
        ::kill(pid, sig);
        return wait();
    }

    // Needs a running child. Clearing pid afterwards keeps the destructor from signalling a number
    // the system may have reused. An end by signal reads as in a shell: SIGKILL gives 128 + 9 =
    // 137.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        ::close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~Relay() {
        if (pid > 0) {
            stop(SIGKILL);
        }
    }

    // CPU time of the process so far, in clock ticks.
    long cpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
        // starts after the last one; close + 2 skips it and the space.
        const std::size_t close = all.rfind(')');
        if (close == std::string::npos) {
            return -1;
        }
        std::vector<std::string> fields;
        std::string field;
        for (char c : all.substr(close + 2)) {
            if (c == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        // Fields from the state on: utime and stime are the 12th and 13th.
        return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
    }
};

// ---- a minimal blocking WebSocket client --------------------------------

struct WebSocket {
    int fd = -1;
    // Bytes read but not yet taken: first the HTTP response, later frames, whole or in part.
    std::string pending;

    bool connect(const std::string& path) {
        const auto end = Clock::now() + kWait * 3;
        // The relay may not be listening yet, so a refused attempt is repeated every 50 ms for up
        // to 30 seconds, each time on a new socket.
        while (Clock::now() < end) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(50ms);
        }
        if (fd < 0) {
            return false;
        }
        // Small frames leave at once instead of waiting for earlier data to be acknowledged, which
        // would distort the latency figures.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return false;
        }
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (!fill(kWait)) {
                return false;
            }
        }
        const bool upgraded = pending.starts_with("HTTP/1.1 101");
        // Only the HTTP header is dropped. The relay's first frames may have come in the same
        // read, and next() has to find them.
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        return upgraded;
    }

    // Appends what one read gives, at most 4096 bytes, so callers loop until they have enough.
    // Timeout, end of stream and error all give false.
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // A masked client frame (mask 0: the bytes stay as they are).
    bool send(const std::string& text, std::uint8_t opcode = 0x1) {
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        // Up to 125 bytes the length fits the second byte. From 126 on that byte holds 126 and two
        // big-endian bytes follow: 300 becomes 0x01 0x2c. This form reaches 65535, the limit for
        // text.
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        }
        frame.append(4, '\0');
        frame += text;
        return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

    // The next text message; pings are answered.
    std::optional<std::string> next(std::chrono::milliseconds timeout = kWait) {
        // Takes one frame per round from pending. The timeout applies to each wait for bytes, so
        // pings answered on the way extend the total.
        for (;;) {
            if (pending.size() >= 2) {
                const std::uint8_t opcode = static_cast<std::uint8_t>(pending[0]) & 0x0f;
                std::size_t length = static_cast<std::uint8_t>(pending[1]) & 0x7f;
                std::size_t header = 2;
                // 126 is a marker for a length in the next two bytes. While those are missing,
                // header stays 2 and the condition below goes on to fill(), rather than take 126
                // as the length.
                if (length == 126 && pending.size() >= 4) {
                    length = (static_cast<std::uint8_t>(pending[2]) << 8) | static_cast<std::uint8_t>(pending[3]);
                    header = 4;
                }
                if (!(length == 126 && header == 2) && pending.size() >= header + length) {
                    std::string payload = pending.substr(header, length);
                    pending.erase(0, header + length);
                    if (opcode == 0x9) {
                        send(payload, 0xA);
                        continue;
                    }
                    // A close frame gives nullopt just as a timeout does, so loops over next()
                    // stop on either.
                    if (opcode == 0x8) {
                        return std::nullopt;
                    }
                    return payload;
                }
            }
            if (!fill(timeout)) {
                return std::nullopt;
            }
        }
    }

    void close() {
        if (fd >= 0) {
            // 0x03e8 is 1000, the status for a normal closure. The peer's reply is not awaited.
            send(std::string("\x03\xe8", 2), 0x8);
            ::close(fd);
            fd = -1;
        }
    }
    ~WebSocket() { close(); }
};

// Sends on a controller the way the page does: every state as it changes,
// and the last one again every 100 ms while nothing changes, so a slow VM
// never looks like a silent phone. A keep-alive changes nothing on the
// device.
class Sender {
public:
    // The thread starts in this initialiser, which needs keeper to be the last member so that
    // mutex and last exist by then. Declare a Sender after its WebSocket, so that it is destroyed
    // first and the thread never outlives the socket.
    explicit Sender(WebSocket& ws) : ws(ws), keeper([this](std::stop_token stop) { keep(stop); }) {}
    ~Sender() { stopKeepAlive(); }

    bool send(const std::string& text) {
        // The lock covers the write too: a keep-alive cannot cut into this frame, and an older
        // state cannot follow a newer one.
        std::lock_guard guard(mutex);
        last = text;
        return ws.send(text);
    }

    // From here on only what send() sends.
    void stopKeepAlive() {
        // May take about 100 ms, since keep() sleeps without watching for the request. After the
        // join no resend can follow, which the silence check relies on. A second call finds
        // nothing to join.
        keeper.request_stop();
        if (keeper.joinable()) {
            keeper.join();
        }
    }

private:
    void keep(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard guard(mutex);
            // The stop is asked for again because it may have come during the sleep or the wait
            // for the lock. Before the first send() there is nothing to repeat.
            if (!last.empty() && !stop.stop_requested()) {
                ws.send(last);
            }
        }
    }

    WebSocket& ws;
    std::mutex mutex;
    std::string last;
    std::jthread keeper;
};

// A controller state in the page's terms: axes from -1 to 1, and a mask in which bit i is button
// i.
struct State {
    std::array<float, 8> axes{};
    std::uint32_t buttons = 0;
};

// Axes are written with four decimals. Keep test values to four as well, or the relay would
// compute from a rounded number and axisValue() from the full one.
std::string stateMessage(const State& s) {
    std::string out = R"({"type":"state","axes":[)";
    for (std::size_t i = 0; i < 8; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.4f", i ? "," : "", static_cast<double>(s.axes[i]));
        out += number;
    }
    return out + R"(],"buttons":)" + std::to_string(s.buttons) + "}";
}

// What SDL 2.26 reports for a device value: it stretches the device's range
// linearly onto its own -32768...32767 (so -32767 reads as -32768).
int sdlValue(int v) {
    // The scale is 65535 / 65534. 32767 gives 65535 - 32768 = 32767, 0 gives 32767.5 - 32768 + 0.5
    // = 0, and -32767 gives -32768. The 0.5 before floor rounds to the nearest value.
    const float scale = 65535.0f / static_cast<float>(2 * kAxisMax);
    return static_cast<int>(std::floor(static_cast<float>(v + kAxisMax) * scale - 32768.0f + 0.5f));
}

// lround takes halves away from zero: 0.5 * 32767 = 16383.5 becomes 16384. The smallest test
// value, -0.0001, becomes -3 and so still differs from 0.
int axisValue(float v) { return static_cast<int>(std::lround(static_cast<double>(v) * kAxisMax)); }

// ---- the device's nodes, found by name in sysfs --------------------------

struct Nodes {
    std::string event, js;
};

// The device directory of an event node holds both the name and the js node, so the two paths
// belong to the same device. The first match is taken; js stays empty when joydev made no node,
// and a missing directory gives nullopt.
std::optional<Nodes> findNodes(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/input", ec)) {
        const std::string node = entry.path().filename().string();
        if (!node.starts_with("event")) {
            continue;
        }
        std::ifstream in(entry.path() / "device" / "name");
        std::string deviceName;
        std::getline(in, deviceName);
        if (deviceName != name) {
            continue;
        }
        Nodes nodes{"/dev/input/" + node, {}};
        for (const auto& sibling : fs::directory_iterator(entry.path() / "device", ec)) {
            const std::string n = sibling.path().filename().string();
            if (n.starts_with("js")) {
                nodes.js = "/dev/input/" + n;
            }
        }
        return nodes;
    }
    return std::nullopt;
}

// A node may show up in /dev a moment after its device, so a failed open is tried again for 10
// seconds, and -1 comes after that. The readers need O_NONBLOCK: they read until nothing is queued
// and only then poll.
int openWhenThere(const std::string& path) {
    const auto end = Clock::now() + kWait;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || Clock::now() > end) {
            return fd;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// ---- readers --------------------------------------------------------------

// One evdev report: the events up to SYN_REPORT. Empty on timeout.
std::vector<input_event> readReport(int fd, std::chrono::milliseconds timeout = kWait, int* error = nullptr) {
    std::vector<input_event> report;
    const auto end = Clock::now() + timeout;
    for (;;) {
        input_event event{};
        const ssize_t n = ::read(fd, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) {
            // SYN_REPORT ends the report and is not part of it. A SYN_DROPPED is kept like an
            // ordinary event, so lost events show up as a mismatch.
            if (event.type == EV_SYN && event.code == SYN_REPORT) {
                return report;
            }
            report.push_back(event);
            continue;
        }
        // EAGAIN only means that nothing is queued now. Any other error ends the read; for a
        // removed device it is ENODEV, which the SIGTERM check looks for.
        if (n < 0 && errno != EAGAIN) {
            if (error) {
                *error = errno;
            }
            return {};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (error && (p.revents & (POLLERR | POLLHUP))) {
                *error = ENODEV;
            }
            // A report cut short by the timeout is discarded, so callers never compare half of
            // one.
            return report.empty() ? report : std::vector<input_event>{};
        }
    }
}

// Consumes nothing: waiting events stay for the next reader and make this false, as does a failed
// poll.
bool quiet(int fd, std::chrono::milliseconds time) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

// Returns at count events or after 10 seconds in all with what has come, so callers compare the
// size. A count of 0 returns at once.
std::vector<js_event> readJs(int fd, std::size_t count) {
    std::vector<js_event> events;
    const auto end = Clock::now() + kWait;
    while (events.size() < count) {
        js_event event{};
        if (::read(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            events.push_back(event);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
    }
    return events;
}

// What one frame should show, per reader.
struct Expected {
    std::vector<std::pair<std::uint16_t, int>> evdev;  // EV_ABS or EV_KEY code, value, in order
    std::vector<std::uint16_t> types;
};

// The joystick frame for a state, as the page's index map lands on it.
struct Frame {
    std::array<int, 8> axes{};
    std::uint32_t buttons = 0;
};
Frame failsafe() { return Frame{{0, 0, kFailsafeThrottle, 0, 0, 0, 0, 0}, 0}; }
Frame frameOf(const State& s) {
    Frame f;
    for (std::size_t i = 0; i < 8; ++i) {
        f.axes[i] = kSignOf[i] * axisValue(s.axes[kPhoneAxisOf[i]]);
    }
    f.buttons = s.buttons;
    return f;
}

// ---- the Windows reader under Wine ------------------------------------------

// What wine_joystick.exe reports: DirectInput's X, Y, Z, RX, RY, RZ, the two
// sliders and the buttons, then winmm's X, Y, Z, R, U, V and buttons.
using WineState = std::array<long, 16>;

// Under Wine the device comes through winebus.sys, which reads it with SDL
// (-32768..32767) and gives DirectInput and winmm 0..65535.
int wineValue(int v) { return sdlValue(v) + 32768; }

// Wine's winebus.sys sends one HID report per control SDL says moved, and a
// reader's queue holds 32: a state that changes more controls at once can
// leave winmm (which reads after DirectInput) on an older report until the
// next change. A phone changes far fewer at once; such a burst is judged
// through DirectInput only.
constexpr std::size_t kWineBurst = 32;

// winmm's six axes, taken by Wine from X, Y, Z, RZ, the first slider, RX.
constexpr std::array<std::size_t, 6> kWinmmSlot{0, 1, 2, 5, 6, 3};

struct WineReader {
    pid_t pid = -1;
    int toReader = -1;
    int fromReader = -1;
    std::string pending;
    bool ready = false;
    std::vector<std::string> info;
    std::vector<double> showMs;  // how long each new frame took to show

    bool start(const std::string& exe) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(down[0], 0);
            ::dup2(up[1], 1);
            // The root's own libraries and a desktop's environment: nothing
            // of this program's.
            const char* env[] = {"PATH=/usr/bin:/bin", "HOME=/root", "WINEPREFIX=/root/.wine", "WINEDEBUG=-all",
                                 "WINEDLLOVERRIDES=mscoree,mshtml=", "LANG=C.UTF-8", nullptr};
            const char* argv[] = {"/usr/bin/wine", exe.c_str(), "120000", nullptr};
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
            ::_exit(127);
        }
        ::close(down[0]);
        ::close(up[1]);
        toReader = down[1];
        fromReader = up[0];
        return pid > 0;
    }

    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!out.empty() && out.back() == '\r') {
                    out.pop_back();
                }
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fromReader, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = ::read(fromReader, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Its "info" lines up to "ready"; Wine's start under TCG is slow.
    bool waitReady() {
        const auto started = Clock::now();
        while (auto l = line(120s)) {
            note("wine: %s", l->c_str());
            if (l->starts_with("info ")) {
                info.push_back(l->substr(5));
            } else if (*l == "ready") {
                ready = true;
                note("wine: ready %.1f s after asking", std::chrono::duration<double>(Clock::now() - started).count());
                break;
            } else if (l->starts_with("error")) {
                break;
            }
        }
        return ready;
    }

    // The first info line that starts with `key`, without it.
    std::string infoOf(const std::string& key) const {
        for (const std::string& l : info) {
            if (l.starts_with(key + " ")) {
                return l.substr(key.size() + 1);
            }
        }
        return {};
    }

    std::optional<WineState> read(std::string* text = nullptr) {
        if (::write(toReader, "read\n", 5) != 5) {
            return std::nullopt;
        }
        const auto l = line(kWait);
        if (!l) {
            return std::nullopt;
        }
        if (text) {
            *text = *l;
        }
        WineState out{};
        long* v = out.data();
        const int n = std::sscanf(l->c_str(), "state di %ld %ld %ld %ld %ld %ld %ld %ld %ld mm %ld %ld %ld %ld %ld %ld %ld",
                                  v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7, v + 8, v + 9, v + 10, v + 11,
                                  v + 12, v + 13, v + 14, v + 15);
        return n == 16 ? std::optional<WineState>(out) : std::nullopt;
    }

    void stop() {
        if (pid <= 0) {
            return;
        }
        [[maybe_unused]] ssize_t written = ::write(toReader, "quit\n", 5);
        ::close(toReader);
        const auto end = Clock::now() + kWait;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::close(fromReader);
        pid = -1;
    }
    ~WineReader() { stop(); }
};

WineState wineExpected(const Frame& frame);

struct Readers {
    int event = -1;
    int js = -1;
    SDL_Joystick* sdl = nullptr;
    std::array<int, 8> jsAxisOf{};  // device slot -> joydev axis number
    std::array<int, 8> sdlAxisOf{};  // device slot -> SDL axis number
    Frame shown = failsafe();
    WineReader* wine = nullptr;  // while it is ready
    Clock::time_point evdevAt;   // when evdev showed the last frame

    // Every reader shows `next` after exactly the changes from `shown`
    // (under Wine, which polls, `next` itself).
    void expectFrame(const Frame& next, const char* what, bool underWine = true) {
        std::vector<std::pair<std::uint16_t, std::pair<std::uint16_t, int>>> changes;  // type, code, value
        std::vector<js_event> jsWanted;
        for (std::size_t i = 0; i < 8; ++i) {
            if (next.axes[i] != shown.axes[i]) {
                changes.push_back({EV_ABS, {kAxisCodes[i], next.axes[i]}});
                jsWanted.push_back(js_event{0, static_cast<std::int16_t>(next.axes[i]), JS_EVENT_AXIS,
                                            static_cast<std::uint8_t>(jsAxisOf[i])});
            }
        }
        for (int i = 0; i < 32; ++i) {
            const int now = (next.buttons >> i) & 1;
            if (now != static_cast<int>((shown.buttons >> i) & 1)) {
                changes.push_back({EV_KEY, {buttonCode(i), now}});
                jsWanted.push_back(js_event{0, static_cast<std::int16_t>(now), JS_EVENT_BUTTON,
                                            static_cast<std::uint8_t>(i)});
            }
        }
        // The kernel ends a report early where a write holds more events
        // than it expects in one (about 16 for this device): a state that
        // changes more controls arrives in several reports of the same write.
        std::vector<input_event> report = readReport(event);
        int reports = 1;
        while (report.size() < changes.size()) {
            const std::vector<input_event> more = readReport(event);
            if (more.empty()) {
                break;
            }
            report.insert(report.end(), more.begin(), more.end());
            ++reports;
        }
        evdevAt = Clock::now();
        CHECK(changes.size() > 15 || reports == 1, "%s: %d reports for %zu changes", what, reports, changes.size());
        bool same = report.size() == changes.size();
        for (std::size_t i = 0; same && i < report.size(); ++i) {
            same = report[i].type == changes[i].first && report[i].code == changes[i].second.first &&
                   report[i].value == changes[i].second.second;
        }
        CHECK(same, "%s: evdev report of %zu events, %zu wanted", what, report.size(), changes.size());
        if (!same) {
            for (const input_event& e : report) {
                note("  got type %u code %u value %d", e.type, e.code, e.value);
            }
            for (const auto& c : changes) {
                note("  want type %u code %u value %d", c.first, c.second.first, c.second.second);
            }
        }
        // joydev: the same changes, in the order of its own numbers.
        std::vector<js_event> got = readJs(js, jsWanted.size());
        const auto order = [](const js_event& a, const js_event& b) {
            return std::pair(a.type, a.number) < std::pair(b.type, b.number);
        };
        std::sort(got.begin(), got.end(), order);
        std::sort(jsWanted.begin(), jsWanted.end(), order);
        bool jsSame = got.size() == jsWanted.size();
        for (std::size_t i = 0; jsSame && i < got.size(); ++i) {
            jsSame = got[i].type == jsWanted[i].type && got[i].number == jsWanted[i].number &&
                     got[i].value == jsWanted[i].value;
        }
        CHECK(jsSame, "%s: joydev gave %zu events, %zu wanted", what, got.size(), jsWanted.size());
        // SDL: its own reader of the same device, pumped now that the
        // events are there. Readers that go by SDL's events (winebus.sys
        // among them) see only what it sends: an event for every axis that
        // moved, none for the others.
        SDL_PumpEvents();
        std::array<std::optional<int>, 8> sent{};
        SDL_Event events[64];
        for (int n; (n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_JOYAXISMOTION, SDL_JOYAXISMOTION)) > 0;) {
            for (int k = 0; k < n; ++k) {
                if (events[k].jaxis.axis < 8) {
                    sent[events[k].jaxis.axis] = events[k].jaxis.value;
                }
            }
        }
        for (std::size_t i = 0; i < 8; ++i) {
            const int value = SDL_JoystickGetAxis(sdl, sdlAxisOf[i]);
            CHECK(value == sdlValue(next.axes[i]), "%s: SDL axis %d is %d, want %d (device %d)", what, sdlAxisOf[i],
                  value, sdlValue(next.axes[i]), next.axes[i]);
            const std::optional<int> event = sent[static_cast<std::size_t>(sdlAxisOf[i])];
            if (next.axes[i] != shown.axes[i]) {
                CHECK(event == sdlValue(next.axes[i]), "%s: SDL sent %s for axis %d, want an event with %d", what,
                      event ? std::to_string(*event).c_str() : "no event", sdlAxisOf[i], sdlValue(next.axes[i]));
            } else {
                CHECK(!event, "%s: SDL sent an event for axis %d, which did not move", what, sdlAxisOf[i]);
            }
        }
        for (int i = 0; i < 32; ++i) {
            const int pressed = SDL_JoystickGetButton(sdl, i);
            CHECK(pressed == static_cast<int>((next.buttons >> i) & 1), "%s: SDL button %d is %d", what, i, pressed);
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        if (wine && underWine) {
            expectUnderWine(next, what, changes.size() <= kWineBurst);
        }
        shown = next;
    }

    // Wine's readers catch up within a few reports; asked until they show
    // the frame. winmm is judged only where `withWinmm`.
    void expectUnderWine(const Frame& next, const char* what, bool withWinmm) {
        WineState want = wineExpected(next);
        const auto judged = [&](WineState got) {
            if (!withWinmm) {
                std::copy(want.begin() + 9, want.end(), got.begin() + 9);
            }
            return got;
        };
        const auto start = Clock::now();
        std::string text;
        bool same = false;
        while (!same && Clock::now() - start < kWait) {
            const std::optional<WineState> got = wine->read(&text);
            if (!got) {
                break;
            }
            same = judged(*got) == want;
            if (!same) {
                std::this_thread::sleep_for(5ms);
            }
        }
        wine->showMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (same && !withWinmm) {
            note("%s: under Wine DirectInput exact; winmm, not judged for a burst this large, shows \"%s\"", what,
                 text.c_str());
        }
        if (!same) {
            std::string wanted = "state di";
            for (std::size_t i = 0; i < want.size(); ++i) {
                wanted += (i == 9 ? " mm " : " ") + std::to_string(want[i]);
            }
            CHECK(same, "%s: under Wine got \"%s\", want \"%s\"", what, text.c_str(), wanted.c_str());
        }
    }
};

WineState wineExpected(const Frame& frame) {
    WineState out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = wineValue(frame.axes[i]);
    }
    out[8] = static_cast<long>(frame.buttons);
    for (std::size_t i = 0; i < kWinmmSlot.size(); ++i) {
        out[9 + i] = wineValue(frame.axes[kWinmmSlot[i]]);
    }
    out[15] = static_cast<long>(frame.buttons);
    return out;
}

void insmod(const std::string& module) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The root has no kmod; vm_test.py puts busybox beside us.
        ::execl("/opt/flyvane/busybox", "insmod", module.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "insmod %s", module.c_str());
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    // Of 1000 values, p50 is index 500 and p99 index 990 of the sorted list. The min() keeps p = 1
    // inside it.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// An ordinary user, since root would get past the file mode and the permission case could not
// arise.
constexpr uid_t kUser = 1000;
const std::string kLinePrefix = "Joystick virtual: ";

// ---- the checks --------------------------------------------------------------

void checkReasons(const std::string& uinputModule) {
    {
        // Has to run before insmod, while there is no /dev/uinput. The relay is expected to name
        // the cause and the command that helps, to keep running without the joystick, and to end
        // with 0.
        Relay relay(true, kUser);
        const auto line = relay.lineStarting(kLinePrefix);
        CHECK(line && line->find("não existe /dev/uinput") != std::string::npos &&
                  line->find("sudo modprobe uinput") != std::string::npos,
              "without uinput: %s", line ? line->c_str() : relay.text.c_str());
        CHECK(relay.stop() == 0, "relay without uinput ends cleanly");
    }
    insmod(uinputModule);
    CHECK(openWhenThere("/dev/uinput") >= 0, "/dev/uinput after insmod");
    {
        ::chmod("/dev/uinput", 0600);  // root's alone, as before the package's rule
        // The node exists now but belongs to root alone, so the reason given has to change from a
        // missing device to a missing permission.
        Relay relay(true, kUser);
        const auto line = relay.lineStarting(kLinePrefix);
        CHECK(line && line->find("sem permissão") != std::string::npos, "not the user's: %s",
              line ? line->c_str() : relay.text.c_str());
        CHECK(relay.stop() == 0, "relay without permission ends cleanly");
    }
}

// What Wine says of the device once its reader is up: DirectInput's one game
// controller with 8 axes and 32 buttons, winmm's six axes. XInput is only
// reported: a generic joystick is no XInput pad.
void checkUnderWine(WineReader& wine) {
    const std::string device = wine.infoOf("di-device");
    CHECK(wine.infoOf("di-count") == "1" && device.starts_with("\"Flyvane RC\""), "DirectInput lists %s: %s",
          wine.infoOf("di-count").c_str(), device.c_str());
    CHECK(wine.infoOf("di-caps") == "axes 8 buttons 32 povs 0", "DIDEVCAPS %s", wine.infoOf("di-caps").c_str());
    int ranges = 0;
    for (const std::string& l : wine.info) {
        if (l.starts_with("di-range ")) {
            ++ranges;
            CHECK(l.ends_with(" 0 65535"), "DirectInput %s", l.c_str());
        }
    }
    CHECK(ranges == 8, "DirectInput ranges of %d axes", ranges);
    const std::string mm = wine.infoOf("mm-caps");
    unsigned id = 0, axes = 0, maxAxes = 0, buttons = 0, caps = 0;
    const std::size_t afterName = mm.find("\" axes");
    const int n = afterName == std::string::npos
                      ? 0
                      : std::sscanf(mm.substr(afterName + 1).c_str(), " axes %u of %u buttons %u caps 0x%x", &axes,
                                    &maxAxes, &buttons, &caps);
    std::sscanf(mm.c_str(), "id %u", &id);
    CHECK(wine.infoOf("mm-found") == "1" && n == 4 && axes == 6 && buttons == 32 && (caps & 0xf) == 0xf,
          "winmm joyGetDevCapsW: %s", mm.c_str());
    CHECK(mm.find("x 0..65535 y 0..65535 z 0..65535 r 0..65535 u 0..65535 v 0..65535") != std::string::npos,
          "winmm ranges: %s", mm.c_str());
    note("XInput under Wine (reported, not judged): %s pads connected", wine.infoOf("xinput-connected").c_str());
}

void checkDevice(WineReader* wine) {
    Relay relay(true);
    const auto line = relay.lineStarting(kLinePrefix);
    const std::optional<Nodes> nodes = findNodes("Flyvane RC");
    CHECK(nodes.has_value(), "no input device named Flyvane RC; relay said %s", relay.text.c_str());
    if (!nodes) {
        return;
    }
    CHECK(line && line->find("ativo em " + nodes->event + ".") != std::string::npos, "line: %s",
          line ? line->c_str() : "(none)");
    CHECK(!nodes->js.empty(), "joydev made no js node");

    // Opened before anything moves the device.
    Readers r;
    r.event = openWhenThere(nodes->event);
    r.js = openWhenThere(nodes->js);
    CHECK(r.event >= 0 && r.js >= 0, "open %s %s", nodes->event.c_str(), nodes->js.c_str());

    // evdev: what the device is.
    char name[128] = {};
    ::ioctl(r.event, EVIOCGNAME(sizeof name - 1), name);
    CHECK(std::string(name) == "Flyvane RC", "name %s", name);
    input_id id{};
    ::ioctl(r.event, EVIOCGID, &id);
    CHECK(id.bustype == BUS_VIRTUAL && id.vendor == 0xf1a0 && id.product == 0x0001 && id.version == 0x0100,
          "id %x %x %x %x", id.bustype, id.vendor, id.product, id.version);
    std::array<unsigned char, KEY_MAX / 8 + 1> keys{};
    ::ioctl(r.event, EVIOCGBIT(EV_KEY, sizeof keys), keys.data());
    std::array<unsigned char, ABS_MAX / 8 + 1> absBits{};
    ::ioctl(r.event, EVIOCGBIT(EV_ABS, sizeof absBits), absBits.data());
    const auto has = [](const auto& bits, int code) { return (bits[code / 8] >> (code % 8)) & 1; };
    int keyCount = 0, absCount = 0;
    for (int code = 0; code <= KEY_MAX; ++code) {
        keyCount += has(keys, code);
    }
    for (int code = 0; code <= ABS_MAX; ++code) {
        absCount += has(absBits, code);
    }
    CHECK(keyCount == 32 && absCount == 8, "%d keys, %d axes", keyCount, absCount);
    for (int i = 0; i < 32; ++i) {
        CHECK(has(keys, buttonCode(i)), "button %d has no key %d", i, buttonCode(i));
    }
    for (std::size_t i = 0; i < 8; ++i) {
        input_absinfo info{};
        ::ioctl(r.event, EVIOCGABS(kAxisCodes[i]), &info);
        CHECK(info.minimum == -kAxisMax && info.maximum == kAxisMax && info.fuzz == 0 && info.flat == 0 &&
                  info.value == failsafe().axes[i],
              "axis %zu: %d..%d fuzz %d flat %d value %d", i, info.minimum, info.maximum, info.fuzz, info.flat,
              info.value);
    }

    // joydev: its start-up events first (the current state of every
    // control), then its own numbering of the axes, in code order.
    std::uint8_t axes = 0, buttons = 0;
    ::ioctl(r.js, JSIOCGAXES, &axes);
    ::ioctl(r.js, JSIOCGBUTTONS, &buttons);
    CHECK(axes == 8 && buttons == 32, "joydev: %d axes, %d buttons", axes, buttons);
    std::array<std::uint8_t, ABS_CNT> axisMap{};
    ::ioctl(r.js, JSIOCGAXMAP, axisMap.data());
    for (std::size_t i = 0; i < 8; ++i) {
        r.jsAxisOf[i] = static_cast<int>(std::find(axisMap.begin(), axisMap.begin() + 8, kAxisCodes[i]) - axisMap.begin());
        CHECK(r.jsAxisOf[i] < 8, "joydev has no axis for code %d", kAxisCodes[i]);
    }
    const std::vector<js_event> init = readJs(r.js, 40);
    CHECK(init.size() == 40, "joydev start-up events: %zu", init.size());
    for (const js_event& e : init) {
        CHECK(e.type & JS_EVENT_INIT, "start-up event without INIT");
        if ((e.type & ~JS_EVENT_INIT) == JS_EVENT_AXIS) {
            const int page = static_cast<int>(std::find(r.jsAxisOf.begin(), r.jsAxisOf.end(), e.number) - r.jsAxisOf.begin());
            CHECK(page < 8 && e.value == failsafe().axes[page], "joydev axis %d starts at %d", e.number, e.value);
        } else {
            CHECK(e.value == 0, "joydev button %d starts pressed", e.number);
        }
    }

    // SDL2, reading the same node as games built on it do.
    CHECK(SDL_Init(SDL_INIT_JOYSTICK) == 0, "SDL_Init: %s", SDL_GetError());
    CHECK(SDL_NumJoysticks() == 1, "SDL sees %d joysticks", SDL_NumJoysticks());
    r.sdl = SDL_JoystickOpen(0);
    CHECK(r.sdl != nullptr, "SDL_JoystickOpen: %s", SDL_GetError());
    if (r.sdl == nullptr) {
        return;
    }
    CHECK(std::string(SDL_JoystickName(r.sdl)) == "Flyvane RC", "SDL name %s", SDL_JoystickName(r.sdl));
    CHECK(SDL_JoystickNumAxes(r.sdl) == 8 && SDL_JoystickNumButtons(r.sdl) == 32, "SDL: %d axes, %d buttons",
          SDL_JoystickNumAxes(r.sdl), SDL_JoystickNumButtons(r.sdl));
    // SDL lists the axes in code order too.
    std::array<std::uint16_t, 8> sorted = kAxisCodes;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < 8; ++i) {
        r.sdlAxisOf[i] = static_cast<int>(std::find(sorted.begin(), sorted.end(), kAxisCodes[i]) - sorted.begin());
    }
    SDL_JoystickUpdate();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // The failsafe's throttle down, but not at SDL's end of the range: there
    // SDL would take it for a trigger at rest and drop its first move.
    const int throttleStart = SDL_JoystickGetAxis(r.sdl, r.sdlAxisOf[kThrottleSlot]);
    CHECK(throttleStart == sdlValue(kFailsafeThrottle) && throttleStart > -32767 && throttleStart < -32700,
          "SDL starts with the throttle at %d", throttleStart);
    CHECK(sdlValue(kAxisMax) == 32767 && sdlValue(0) == 0 && sdlValue(-kAxisMax) == -32768, "SDL's scale");

    // Wine's reader, started early (its start takes seconds), has found the
    // device while it rested at the failsafe.
    if (wine) {
        if (wine->waitReady()) {
            checkUnderWine(*wine);
            r.wine = wine;
            std::string text;
            wine->read(&text);
            note("Under Wine before the device's first change: %s", text.c_str());
        } else {
            CHECK(false, "the reader under Wine never got ready");
        }
    }

    WebSocket game;
    CHECK(game.connect("/ws/game"), "game connects");
    game.next();
    game.next();  // the current state and presence
    WebSocket controller;
    CHECK(controller.connect("/ws/controller"), "controller connects");
    Sender sender(controller);

    State s;
    // The page's first frame, with its latched throttle a little under half:
    // the throttle's first move after the failsafe, near the centre, to
    // every reader that opened the device there. (Wine's readers show the
    // centre until a first change comes: a value of its own tells that the
    // move came through.)
    s.axes[1] = 0.2f;
    s.buttons = 1056;
    const auto send = [&](const State& next, const char* what) {
        CHECK(sender.send(stateMessage(next)), "%s: send", what);
        r.expectFrame(frameOf(next), what);
        for (auto m = game.next(); m && m->find("\"state\"") == std::string::npos; m = game.next()) {
        }
    };
    send(s, "first state");

    // Every axis alone, through -1, +1 and values between; each step
    // changes the value, or the kernel would drop it.
    const float values[] = {-1.0f, 1.0f, 0.5f, -0.25f, 0.7071f, -0.0001f, 0.0f};
    for (std::size_t axis = 0; axis < 8; ++axis) {
        for (float v : values) {
            s.axes[axis] = v;
            char what[64];
            std::snprintf(what, sizeof what, "axis %zu at %.4f", axis, static_cast<double>(v));
            send(s, what);
        }
    }
    CHECK(axisValue(1.0f) == kAxisMax && axisValue(-1.0f) == -kAxisMax && axisValue(0.5f) == 16384, "mapping");
    // Every button alone, pressed then released.
    for (int bit = 0; bit < 32; ++bit) {
        for (int round = 0; round < 3; ++round) {
            s.buttons ^= 1u << bit;
            char what[64];
            std::snprintf(what, sizeof what, "button %d %s", bit, round ? "back" : "toggled");
            send(s, what);
        }
    }
    // All 40 controls at once, in one report.
    s.axes = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f, -0.8f};
    s.buttons = ~s.buttons;
    send(s, "everything at once");

    // A state that changes nothing writes nothing: the game gets it, the
    // device stays quiet.
    CHECK(sender.send(stateMessage(s)), "keep-alive");
    const auto repeat = game.next();
    CHECK(repeat && repeat->find("\"state\"") != std::string::npos, "the game gets the keep-alive");
    CHECK(quiet(r.event, 300ms), "a state that changes nothing wrote events");
    CHECK(quiet(r.js, 50ms), "joydev moved on a state that changes nothing");

    // Failsafe after 800 ms of silence.
    sender.stopKeepAlive();
    s.axes = {0.9f, -1.0f, 0.4f, 0.3f, 0, 0, 0, 0};
    s.buttons = 0x1234;
    send(s, "before silence");
    // From when the device showed it: the relay had it by then.
    const auto lastSent = r.evdevAt;
    r.expectFrame(failsafe(), "failsafe after silence");
    const auto silent = r.evdevAt - lastSent;
    CHECK(silent >= 790ms, "failsafe after only %lld ms of silence",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));

    // Failsafe when the controller closes, at once.
    s.axes[2] = -0.6f;
    s.buttons = 0x8001;
    send(s, "before closing");
    const auto closedAt = Clock::now();
    controller.close();
    r.expectFrame(failsafe(), "failsafe after closing");
    const auto closing = r.evdevAt - closedAt;
    CHECK(closing < 750ms, "failsafe %lld ms after the close: not at once",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closing).count()));

    // A native SDL reader opened at the failsafe gets the throttle's first
    // move too: the phone comes back with its latched throttle at half.
    SDL_JoystickClose(r.sdl);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    CHECK(SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0 && (r.sdl = SDL_JoystickOpen(0)) != nullptr, "SDL again: %s",
          SDL_GetError());
    if (r.sdl == nullptr) {
        return;
    }
    SDL_JoystickUpdate();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    // SIGTERM: failsafe, then the device is gone.
    WebSocket again;
    CHECK(again.connect("/ws/controller"), "controller connects again");
    s.axes[1] = 0.0f;
    s.axes[3] = 0.8f;
    Sender againSender(again);
    CHECK(againSender.send(stateMessage(s)), "send");
    r.expectFrame(frameOf(s), "before SIGTERM");
    // Read while it ends: the device holds the failsafe a moment before it
    // goes, and what is unread then is lost.
    ::kill(relay.pid, SIGTERM);
    r.expectFrame(failsafe(), "failsafe at SIGTERM", false);
    againSender.stopKeepAlive();
    CHECK(relay.wait() == 0, "relay ends with 0 on SIGTERM");
    int error = 0;
    const std::vector<input_event> after = readReport(r.event, kWait, &error);
    CHECK(after.empty() && error == ENODEV, "the device stays after SIGTERM (error %d)", error);
    CHECK(!findNodes("Flyvane RC").has_value(), "the device is still listed after SIGTERM");
    SDL_JoystickClose(r.sdl);
    SDL_Quit();
    ::close(r.event);
    ::close(r.js);
    if (wine && !wine->showMs.empty()) {
        note("FIGURE under Wine, DirectInput and winmm showed %zu new states, ms from the device: p50 %.1f max %.1f",
             wine->showMs.size(), percentile(wine->showMs, 0.5), percentile(wine->showMs, 1.0));
    }
}

// ---- figures --------------------------------------------------------------

double nowUs() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

void bench() {
    static_assert(kPhoneAxisOf[0] == 2, "the figures move phone axis 2 and read it on the device's X");
    constexpr int kStates = 1000;
    constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / 120);
    {
        Relay relay(true);
        relay.lineStarting(kLinePrefix);
        const std::optional<Nodes> nodes = findNodes("Flyvane RC");
        CHECK(nodes.has_value(), "no device for the figures");
        if (!nodes) {
            return;
        }
        const int event = openWhenThere(nodes->event);
        int clockId = CLOCK_MONOTONIC;
        ::ioctl(event, EVIOCSCLOCKID, &clockId);
        WebSocket game, controller;
        CHECK(game.connect("/ws/game") && controller.connect("/ws/controller"), "connect");
        game.next();
        game.next();
        std::vector<double> sent(kStates), atGame(kStates), atJoystick(kStates), inKernel(kStates);
        std::atomic<bool> failed{false};
        std::atomic<int> gameCount{0}, joystickCount{0};
        // Each state moves axis 2 to a value of its own: state k is known by it.
        const auto valueOf = [](int k) { return -0.9f + 0.0009f * static_cast<float>(k % 2000); };
        std::thread gameReader([&] {
            for (int k = 0; k < kStates;) {
                const auto m = game.next(kWait);
                if (!m) {
                    failed = true;
                    gameCount = kStates + 1;
                    gameCount.notify_all();
                    return;
                }
                if (m->find("\"state\"") != std::string::npos) {
                    atGame[static_cast<std::size_t>(k++)] = nowUs();
                    gameCount = k;
                    gameCount.notify_all();
                }
            }
        });
        std::thread joystickReader([&] {
            int k = 0;
            while (k < kStates) {
                pollfd p{event, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) {
                    failed = true;
                    joystickCount = kStates + 1;
                    joystickCount.notify_all();
                    return;
                }
                input_event e{};
                while (::read(event, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
                    // Phone axis 2, the roll, is the device's X.
                    if (e.type == EV_ABS && e.code == kAxisCodes[0] && k < kStates) {
                        atJoystick[static_cast<std::size_t>(k)] = nowUs();
                        inKernel[static_cast<std::size_t>(k)] =
                            static_cast<double>(e.input_event_sec) * 1e6 + static_cast<double>(e.input_event_usec);
                        joystickCount = ++k;
                        joystickCount.notify_all();
                    }
                }
            }
        });
        State s;
        s.buttons = 1056;
        auto next = Clock::now();
        for (int k = 0; k < kStates && !failed; ++k) {
            s.axes[2] = valueOf(k);
            sent[static_cast<std::size_t>(k)] = nowUs();
            controller.send(stateMessage(s));
            // One state in flight at a time: the time of its path, not of a
            // queue that a VM slower than 120 Hz would build.
            for (int seen; (seen = gameCount.load()) <= k;) {
                gameCount.wait(seen);
            }
            for (int seen; (seen = joystickCount.load()) <= k;) {
                joystickCount.wait(seen);
            }
            next = std::max(next + kPeriod, Clock::now());
            std::this_thread::sleep_until(next);
        }
        gameReader.join();
        joystickReader.join();
        CHECK(!failed, "a reader missed states");
        std::vector<double> toGame, toJoystick, toKernel, gap;
        for (std::size_t k = 0; k < kStates; ++k) {
            toGame.push_back((atGame[k] - sent[k]) / 1000.0);
            toJoystick.push_back((atJoystick[k] - sent[k]) / 1000.0);
            toKernel.push_back((inKernel[k] - sent[k]) / 1000.0);
            gap.push_back((atJoystick[k] - atGame[k]) / 1000.0);
        }
        note("FIGURE latency over %d states at 120 Hz, ms: game p50 %.3f p99 %.3f | joystick (read) p50 %.3f p99 %.3f "
             "| joystick (kernel time) p50 %.3f p99 %.3f | joystick minus game p50 %.3f p99 %.3f",
             kStates, percentile(toGame, 0.5), percentile(toGame, 0.99), percentile(toJoystick, 0.5),
             percentile(toJoystick, 0.99), percentile(toKernel, 0.5), percentile(toKernel, 0.99),
             percentile(gap, 0.5), percentile(gap, 0.99));
        ::close(event);
        relay.stop();
    }
    // The relay's CPU at 120 Hz, joystick on and off, over the same states.
    for (int round = 0; round < 3; ++round) {
        for (bool joystick : {true, false}) {
            Relay relay(joystick);
            relay.lineStarting(joystick ? kLinePrefix : "Jogo (outro");
            WebSocket game, controller;
            CHECK(game.connect("/ws/game") && controller.connect("/ws/controller"), "connect");
            std::thread drain([&] {
                while (game.next(2s)) {
                }
            });
            State s;
            s.buttons = 1056;
            const long before = relay.cpuTicks();
            const auto start = Clock::now();
            auto next = start;
            for (int k = 0; k < 600; ++k) {
                s.axes[2] = -0.9f + 0.0009f * static_cast<float>(k);
                s.axes[0] = 0.5f - 0.0004f * static_cast<float>(k);
                controller.send(stateMessage(s));
                next += kPeriod;
                std::this_thread::sleep_until(next);
            }
            const long used = relay.cpuTicks() - before;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            note("FIGURE relay CPU at 120 Hz, joystick %s: %.1f%% of one core (%ld ticks over %.1f s)",
                 joystick ? "on " : "off", 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds,
                 used, seconds);
            controller.close();
            relay.stop();
            drain.join();
        }
    }
}

// The exit status to QEMU's isa-debug-exit port; QEMU ends with 2*code+1.
void leave(int code) {
    // Flushed first, because the write to the port ends the VM. Without access to the port the
    // function simply returns. Status 0 makes QEMU end with 1, status 1 with 3.
    std::fflush(stdout);
    if (::ioperm(0xf4, 1, 1) == 0) {
        ::outb(static_cast<unsigned char>(code), 0xf4);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string uinputModule;
    std::string wineReader;
    bool benchmark = false;
    int exitTo = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--relay" && i + 1 < argc) {
            relayPath = argv[++i];
        } else if (arg == "--uinput-module" && i + 1 < argc) {
            uinputModule = argv[++i];
        } else if (arg == "--wine-reader" && i + 1 < argc) {
            wineReader = argv[++i];
        } else if (arg == "--bench") {
            benchmark = true;
        } else if (arg == "--exit" && i + 1 < argc) {
            exitTo = std::atoi(argv[++i]);
        }
    }
    if (exitTo >= 0) {
        leave(exitTo);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
    const auto start = Clock::now();
    // Wine first: its start overlaps the checks before the device exists.
    WineReader wine;
    const bool withWine = !wineReader.empty();
    if (withWine) {
        CHECK(wine.start(wineReader), "wine %s", wineReader.c_str());
    }
    checkReasons(uinputModule);
    checkDevice(withWine ? &wine : nullptr);
    wine.stop();
    if (benchmark) {
        bench();
    }
    note("vm_joystick: %d failure%s in %.1f s", failures, failures == 1 ? "" : "s",
         std::chrono::duration<double>(Clock::now() - start).count());
    return failures == 0 ? 0 : 1;
}
