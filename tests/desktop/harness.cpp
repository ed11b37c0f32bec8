#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace desktop_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, Millis timeout, Millis step) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

std::vector<std::string> environmentWith(const EnvChanges& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (changes.count(key) == 0) {
            out.push_back(entry);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            out.push_back(key + "=" + *value);
        }
    }
    return out;
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd, int stderrFd,
          int keepFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    if (keepFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
    }
    // Its own process group, so a terminal's Ctrl+C reaches only the test.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args = cStrings(argv);
    std::vector<char*> envp = cStrings(env);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int openOutput(const fs::path& file) {
    const std::string name = file.empty() ? std::string("/dev/null") : file.string();
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& stdoutFile, const fs::path& stderrFile, int keepFd) {
    const int out = openOutput(stdoutFile);
    const int err = openOutput(stderrFile);
    if (out >= 0 && err >= 0) {
        childPid = spawn(argv, env, out, err, keepFd);
    }
    if (out >= 0) {
        ::close(out);
    }
    if (err >= 0) {
        ::close(err);
    }
}

Process::~Process() {
    if (childPid > 0 && !status) {
        ::kill(childPid, SIGKILL);
        int raw = 0;
        while (::waitpid(childPid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Process::running() {
    if (childPid <= 0 || status) {
        return false;
    }
    int raw = 0;
    const pid_t r = ::waitpid(childPid, &raw, WNOHANG);
    if (r == childPid) {
        status = decodeStatus(raw);
        return false;
    }
    return r == 0;
}

void Process::signal(int sig) {
    if (running()) {
        ::kill(childPid, sig);
    }
}

std::optional<int> Process::waitExit(Millis timeout) {
    if (childPid <= 0) {
        return std::nullopt;
    }
    waitFor([this] { return !running(); }, timeout, 10ms);
    return status;
}

CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, Millis timeout) {
    CommandResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const int err = openOutput({});
    const int pid = spawn(argv, env, fds[1], err, -1);
    ::close(fds[1]);
    ::close(err);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = decodeStatus(raw);
    return result;
}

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
                 environmentWith({}), fs::path{}, fs::path{}, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = ::read(fds[0], c, sizeof c);
            if (n <= 0) {
                break;
            }
            number.append(c, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        return;
    }
    name = ":" + number.substr(0, number.find('\n'));

    wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env());
    ready = waitFor(
        [this] {
            return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        },
        15s, 50ms);
}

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
    return out.substr(start, out.find('\n', start) - start);
}

unsigned long XSession::activeWindow() const {
    const std::vector<unsigned long> ids = windowIds(x({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out);
    return ids.empty() ? 0 : ids.front();
}

unsigned long XSession::topmostClient() const {
    const std::vector<unsigned long> ids = windowIds(x({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out);
    return ids.empty() ? 0 : ids.back();
}

bool XSession::saveScreenshot(unsigned long window, const fs::path& file) const {
    return x({"/usr/bin/import", "-window", std::to_string(window), file.string()}).exitCode == 0 &&
           fs::exists(file);
}

// ---- files -------------------------------------------------------------------

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "flyvane-desktop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        dir = pattern;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!dir.empty()) {
        fs::remove_all(dir, ec);
    }
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- sockets -----------------------------------------------------------------

namespace {

sockaddr_in address(std::uint32_t host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host);
    return addr;
}

// Binds like the program's trial bind (any address, address reuse on).
int boundSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr = address(INADDR_LOOPBACK, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::uint16_t freePortPair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = boundSocket(0);
        if (first < 0) {
            continue;
        }
        const std::uint16_t port = boundPort(first);
        const int second = port < 65000 ? boundSocket(static_cast<std::uint16_t>(port + 1)) : -1;
        ::close(first);
        if (second >= 0) {
            ::close(second);
            return port;
        }
    }
    return 0;
}

PortHolder::PortHolder(std::uint16_t port) {
    fd = boundSocket(port);
    if (fd >= 0 && ::listen(fd, 4) != 0) {
        ::close(fd);
        fd = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool canConnect(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

HttpResult httpGet(std::uint16_t port, const std::string& path) {
    HttpResult result;
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return result;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::string response;
    if (sendAll(fd, request)) {
        const auto deadline = Clock::now() + 5s;
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            response.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (response.rfind("HTTP/1.1 ", 0) == 0 && response.size() >= 12) {
        result.status = std::atoi(response.substr(9, 3).c_str());
        const auto bodyAt = response.find("\r\n\r\n");
        if (bodyAt != std::string::npos) {
            result.body = response.substr(bodyAt + 4);
        }
    }
    return result;
}

bool WebSocketClient::connect(std::uint16_t port, const std::string& path) {
    fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(fd, request)) {
        return false;
    }
    const auto deadline = Clock::now() + 5s;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos || head.rfind("HTTP/1.1 101", 0) != 0) {
        return false;
    }
    pending = head.substr(end + 4);
    return true;
}

bool WebSocketClient::sendText(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));  // final fragment, text
    const std::size_t n = text.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((n >> 8) & 0xff));
        frame.push_back(static_cast<char>(n & 0xff));
    }
    const unsigned char mask[4] = {0x3a, 0x91, 0x5c, 0x07};  // clients must mask
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) {
        frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    }
    return fd >= 0 && sendAll(fd, frame);
}

bool WebSocketClient::readExact(char* out, std::size_t n, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pending.size() < n) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            peerClosed = true;
            return false;
        }
        pending.append(buf, static_cast<std::size_t>(got));
    }
    std::memcpy(out, pending.data(), n);
    pending.erase(0, n);
    return true;
}

std::optional<std::string> WebSocketClient::receiveText(Millis timeout) {
    if (fd < 0) {
        return std::nullopt;
    }
    for (;;) {
        unsigned char head[2];
        if (!readExact(reinterpret_cast<char*>(head), 2, timeout)) {
            return std::nullopt;
        }
        std::uint64_t length = head[1] & 0x7f;
        if (length == 126 || length == 127) {
            unsigned char ext[8];
            const std::size_t extLength = length == 126 ? 2 : 8;
            if (!readExact(reinterpret_cast<char*>(ext), extLength, timeout)) {
                return std::nullopt;
            }
            length = 0;
            for (std::size_t i = 0; i < extLength; ++i) {
                length = (length << 8) | ext[i];
            }
        }
        std::string payload(static_cast<std::size_t>(length), '\0');
        if (length > 0 && !readExact(payload.data(), payload.size(), timeout)) {
            return std::nullopt;
        }
        const int opcode = head[0] & 0x0f;
        if (opcode == 0x1) {
            return payload;
        }
        if (opcode == 0x8) {
            peerClosed = true;
            return std::nullopt;
        }
    }
}

WebSocketClient::~WebSocketClient() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool instanceLockHeld() {
    // Abstract Unix sockets show up in /proc/net/unix with a leading '@'.
    const std::string name = "@flyvane-server." + std::to_string(::getuid());
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line)) {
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
    in.get();
    if (magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0) {
        return {};
    }
    const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 3;
    const std::size_t offset = static_cast<std::size_t>(in.tellg());
    if (r.out.size() < offset + bytes) {
        return {};
    }
    image.rgb.assign(r.out.begin() + static_cast<std::ptrdiff_t>(offset),
                     r.out.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    return image;
}

}  // namespace desktop_test
