#include "tests/support/process.hpp"

#include "tests/support/eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace rc::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const EnvChanges& changes) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (changes.count(key) == 0) {
            result.push_back(entry);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            result.push_back(key + "=" + *value);
        }
    }
    return result;
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) {
        result.push_back(const_cast<char*>(s.c_str()));
    }
    result.push_back(nullptr);
    return result;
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

// The child's end of an output (`childFd`) and, for a pipe, ours (`ourFd`).
// Close-on-exec throughout, so that no other child inherits them.
bool openOutput(const Output& output, int& childFd, int& ourFd) {
    if (output.piped) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        ourFd = fds[0];
        childFd = fds[1];
        return true;
    }
    const std::string name = output.file.empty() ? std::string("/dev/null") : output.file.string();
    childFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return childFd >= 0;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Output& stdoutTo,
                 const Output& stderrTo, int keepFd) {
    int childOut = -1;
    int childErr = -1;
    if (!argv.empty() && openOutput(stdoutTo, childOut, out.fd) && openOutput(stderrTo, childErr, err.fd)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, childOut, 1);
        posix_spawn_file_actions_adddup2(&actions, childErr, 2);
        if (keepFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
        }
        // Nothing else of the test goes along: a child that kept a port
        // holder's socket would keep that port taken after its release.
        posix_spawn_file_actions_addclosefrom_np(&actions, keepFd >= 0 ? 4 : 3);
        // Its own process group, so a terminal's Ctrl+C reaches only the test.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args = cStrings(argv);
        std::vector<char*> envp = cStrings(env);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) {
            childPid = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    for (int fd : {childOut, childErr}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

Process::~Process() {
    if (childPid > 0 && !status) {
        ::kill(childPid, SIGKILL);
        int raw = 0;
        while (::waitpid(childPid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {out.fd, err.fd}) {
        if (fd >= 0) {
            ::close(fd);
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
        recordExit(raw);
        return false;
    }
    return r == 0;
}

void Process::recordExit(int rawStatus) {
    status = decodeStatus(rawStatus);
    // The rest of what it wrote; short waits, in case a descendant still
    // holds a pipe open.
    for (Pipe* pipe : {&out, &err}) {
        while (pipe->readSome(200ms)) {
        }
    }
}

void Process::signal(int sig) {
    if (running()) {
        ::kill(childPid, sig);
    }
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    if (childPid <= 0) {
        return std::nullopt;
    }
    eventually([this] { return !running(); }, timeout, 10ms);
    return status;
}

bool Process::Pipe::readSome(std::chrono::milliseconds timeout) {
    if (fd < 0 || ended) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        ended = true;
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Process::line(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        if (const auto nl = out.buffer.find('\n'); nl != std::string::npos) {
            std::string text = out.buffer.substr(0, nl);
            out.buffer.erase(0, nl + 1);
            return text;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms || !out.readSome(left)) {
            return std::nullopt;
        }
    }
}

bool Process::readToEnd(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (out.fd >= 0 && !out.ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) {
            return false;
        }
        out.readSome(left);
    }
    return out.ended;
}

CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::milliseconds timeout) {
    CommandResult result;
    Process process(argv, env, Output::pipe());
    if (!process.started()) {
        return result;
    }
    if (!process.readToEnd(timeout)) {
        process.signal(SIGKILL);
    }
    result.exitCode = process.waitExit(timeout + 10s).value_or(-1);
    result.out = process.stdoutText();
    return result;
}

}  // namespace rc::test
