#pragma once
// Child processes for the tests that run real programs (POSIX only): spawn
// with an environment, stdout and stderr to files or to pipes read line by
// line, signals, waiting with a timeout; the destructor kills and reaps a
// child still running, with whatever it started in its process group. A
// child dies with the test process too, even when that one aborts, so a
// failed test never leaves a program behind.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rc::test {

using namespace std::chrono_literals;

// The environment of this process with some variables set or removed
// (an empty optional removes the variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environmentWith(const EnvChanges& changes = {});

// Where a child's stdout or stderr goes: a file (none: /dev/null), or a
// pipe that the Process reads.
struct Output {
    Output() = default;
    Output(std::filesystem::path path) : file(std::move(path)) {}
    static Output pipe() {
        Output output;
        output.piped = true;
        return output;
    }

    std::filesystem::path file;
    bool piped = false;
};

// What the child gets besides its arguments and environment.
struct ChildOptions {
    int keepFd = -1;            // handed to the child as fd 3
    std::size_t openFiles = 0;  // its descriptor limit (soft and hard); 0 keeps ours
};

class Process {
public:
    // Starts `argv` (looked up on PATH when it has no slash) with `env`, in
    // a process group of its own and stdin from /dev/null.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Output& out = {},
            const Output& err = {}, const ChildOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return childPid > 0; }
    int pid() const { return childPid; }
    bool running();
    void signal(int sig);
    // Exit status once the child has ended: the exit code, or 128 + signal.
    // What is left in the pipes is read then.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    // With stdout on a pipe: the next line (without "\n"); nothing at its
    // end or after the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 10s);
    // With stdout on a pipe: reads until its end; false after the timeout.
    bool readToEnd(std::chrono::milliseconds timeout);
    // What the pipes delivered and line() has not taken.
    const std::string& stdoutText() const { return out.buffer; }
    const std::string& stderrText() const { return err.buffer; }

private:
    struct Pipe {
        int fd = -1;
        bool ended = false;
        std::string buffer;
        bool readSome(std::chrono::milliseconds timeout);
    };
    void recordExit(int rawStatus);

    int childPid = -1;
    std::optional<int> status;
    Pipe out;
    Pipe err;
};

// Runs a short command to its end, stdout captured; stderr dropped. Exit
// code -1 when it could not start or did not end.
struct CommandResult {
    int exitCode = -1;
    std::string out;
};
CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::milliseconds timeout = 10s);

}  // namespace rc::test
