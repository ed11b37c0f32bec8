// Linux implementation of the platform layer.

#include "app/platform/platform.hpp"
#include "app/platform/platform_detail.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace rc::app::platform {

bool systemRandomBytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

std::filesystem::path executableDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

std::vector<std::filesystem::path> systemProgramFolders() { return {"/usr"}; }

bool fileNamesFoldCase() { return false; }

bool folderWritable(const std::filesystem::path& folder) {
    // The effective ids decide, as they do for the file we would create.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::filesystem::path userSettingsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string homeValue = home != nullptr ? home : "";
    if (homeValue.empty()) {
        // No HOME (a service started without one): the account's home.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            homeValue = found->pw_dir;
        }
    }
    const std::filesystem::path base = xdgConfigHome(xdg != nullptr ? xdg : "", homeValue);
    return base.empty() ? base : base / "flyvane";
}

std::vector<NetworkAddress> lanIpv4Addresses() {
    std::vector<NetworkAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
            out.push_back({text, it->ifa_name != nullptr ? it->ifa_name : ""});
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool firewallBlocksUntilAllowed() { return false; }

void openInBrowser(const std::string& address) {
    // argv, not a command line: the address cannot become shell syntax.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    // Only the standard streams go along: the server's sockets are not
    // close-on-exec, and a browser started from here would otherwise keep
    // the listening port open after the server has moved or stopped.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return;
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return;
    }
    // Reap it in the background so no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// ---- single instance ----------------------------------------------------
//
// The first copy binds an abstract Unix socket whose name carries the user
// id; the kernel releases it when the process ends, however it ends. Later
// copies of the same user connect to it to ask for the window; other users
// have names of their own.

namespace {

sockaddr_un instanceAddress(const std::string& instanceName, socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = instanceName + "." + std::to_string(::getuid());
    name = name.substr(0, sizeof(addr.sun_path) - 2);
    addr.sun_path[0] = '\0';  // abstract namespace
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

bool sameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

struct SingleInstanceGuard::State {
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};  // closes the listener thread
    bool acquired = true;
    std::atomic<bool> activationRequested{false};
    std::mutex wakeLock;
    std::function<void()> wake;
    std::thread listener;
};

SingleInstanceGuard::SingleInstanceGuard(const std::string& instanceName)
    : state(std::make_unique<State>()) {
    socklen_t len = 0;
    sockaddr_un addr = instanceAddress(instanceName, len);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;  // cannot tell: run unprotected
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        state->acquired = errno != EADDRINUSE;
        ::close(fd);
        return;
    }
    if (::listen(fd, 4) != 0 || ::pipe2(state->wakeFds, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    state->listenFd = fd;
    State* s = state.get();
    s->listener = std::thread([s] {
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s->listenFd, &set);
            FD_SET(s->wakeFds[0], &set);
            int top = std::max(s->listenFd, s->wakeFds[0]) + 1;
            if (::select(top, &set, nullptr, nullptr, nullptr) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (FD_ISSET(s->wakeFds[0], &set)) {
                return;
            }
            int client = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            if (sameUser(client)) {
                s->activationRequested.store(true);
                std::lock_guard guard(s->wakeLock);
                if (s->wake) {
                    s->wake();
                }
            }
            ::close(client);
        }
    });
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (state->listener.joinable()) {
        char byte = 0;
        [[maybe_unused]] auto n = ::write(state->wakeFds[1], &byte, 1);
        state->listener.join();
    }
    for (int fd : {state->listenFd, state->wakeFds[0], state->wakeFds[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool SingleInstanceGuard::acquired() const { return state->acquired; }

bool SingleInstanceGuard::takeActivationRequest() { return state->activationRequested.exchange(false); }

void SingleInstanceGuard::onActivationRequest(std::function<void()> wake) {
    std::lock_guard guard(state->wakeLock);
    state->wake = std::move(wake);
}

void activateExistingWindow(const std::string& instanceName, const std::string& /*windowTitle*/) {
    // The running copy owns exactly one window; the socket already names it.
    socklen_t len = 0;
    sockaddr_un addr = instanceAddress(instanceName, len);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        // The running copy may close its end as soon as it has accepted;
        // that must not raise SIGPIPE here.
        char byte = 1;
        [[maybe_unused]] auto n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

// ---- files ----------------------------------------------------------------

std::string_view nativeNewline() { return "\n"; }

std::FILE* openForWriting(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wb"); }

std::FILE* openPrivateForWriting(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // A file left from before keeps its old mode through O_CREAT.
    std::FILE* file = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool detail::flushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

// ---- process --------------------------------------------------------------

void setUpConsole() { ::signal(SIGPIPE, SIG_IGN); }

void useParentConsole() {}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Linux timers already end within their slack (50 µs by default).
FineTimers::FineTimers() = default;
FineTimers::~FineTimers() = default;

std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
}

struct StopSignalWatcher::State {
    std::atomic<bool> leaving{false};
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : state(std::make_unique<State>()) {
    thread = std::thread([s = state.get(), onStop = std::move(onStop)] {
        waitForStopSignal();
        if (!s->leaving.load() && onStop) {
            onStop();
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    state->leaving.store(true);
    // The signal is blocked everywhere, so it stays pending until this
    // thread's sigwait takes it.
    ::pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
}

}  // namespace rc::app::platform
