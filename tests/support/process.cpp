#include "tests/support/process.hpp"

#include "tests/support/eventually.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// Where posix_spawnp would look: `name` itself when it has a slash, else the
// first executable of that name on this process's PATH.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return {};
        }
        from = colon + 1;
    }
}

// The forked child's errno to the parent, and its end.
[[noreturn]] void failChild(int report) {
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &code, sizeof code);
    ::_exit(127);
}

// In the forked child: only async-signal-safe calls until execve.
[[noreturn]] void execChild(const char* program, char* const* argv, char* const* envp, pid_t parent, int in,
                            int out, int err, const ChildOptions& options, int report) {
    // Its own process group, so that a terminal's Ctrl+C reaches only the
    // test and the destructor can stop whatever the child started.
    ::setpgid(0, 0);
    // Killed with the thread that started it, however the test ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        failChild(report);
    }
    if (::getppid() != parent) {
        ::_exit(127);  // the test ended before the line above
    }
    if (options.openFiles > 0) {
        const rlimit limit{static_cast<rlim_t>(options.openFiles), static_cast<rlim_t>(options.openFiles)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            failChild(report);
        }
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        (options.keepFd >= 0 && ::dup2(options.keepFd, 3) < 0)) {
        failChild(report);
    }
    // Nothing else of the test goes along: a child that kept a port holder's
    // socket would keep that port taken after its release. Marked rather
    // than closed, so that `report` lives until the exec.
    const unsigned first = options.keepFd >= 0 ? 4 : 3;
    if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = static_cast<int>(first); fd < 65536; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execve(program, argv, envp);
    failChild(report);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Output& stdoutTo,
                 const Output& stderrTo, const ChildOptions& options) {
    int childOut = -1;
    int childErr = -1;
    const std::string program = argv.empty() ? std::string() : findProgram(argv[0]);
    // The exec's outcome; well above the descriptors the child sets up.
    int report[2] = {-1, -1};
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!program.empty() && devNull >= 0 && openOutput(stdoutTo, childOut, out.fd) &&
        openOutput(stderrTo, childErr, err.fd) && ::pipe2(report, O_CLOEXEC) == 0) {
        const int reportFd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        ::close(report[1]);
        report[1] = reportFd;
        std::vector<char*> args = cStrings(argv);
        std::vector<char*> envp = cStrings(env);
        const pid_t parent = ::getpid();
        const pid_t pid = report[1] >= 0 ? ::fork() : -1;
        if (pid == 0) {
            execChild(program.c_str(), args.data(), envp.data(), parent, devNull, childOut, childErr, options,
                      report[1]);
        }
        ::close(report[1]);
        if (pid > 0) {
            // End of file: the exec happened; an errno: it did not.
            int code = 0;
            ssize_t n = 0;
            while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
            }
            if (n == 0) {
                childPid = pid;
            } else {
                int raw = 0;
                while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
                }
            }
        }
        ::close(report[0]);
    }
    for (int fd : {childOut, childErr, devNull}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

Process::~Process() {
    if (childPid > 0 && !status) {
        // The group too: a child that started programs of its own takes them
        // along. Its id stays reserved until the reap below.
        ::kill(-childPid, SIGKILL);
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
