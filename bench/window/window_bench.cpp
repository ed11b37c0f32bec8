// flyvane_window_bench [path/to/flyvane]: the window's CPU share of one core
// over 8 s in three states, against the goals, and the time SIGTERM takes to
// end a minimised window. Runs its own Xvfb + openbox; needs no other copy of
// the program running for this user.

#include "app/gui/window_title.hpp"
#include "harness.hpp"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

constexpr auto kMeasure = 8s;

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Share of one core, in percent, over the measuring time.
double cpuShare(int pid) {
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (cpuSeconds(pid) - before) / seconds;
}

void report(const char* state, double value, double goal, const char* unit) {
    std::printf("%-36s %8.1f %-3s (goal <= %.0f %s) %s\n", state, value, unit, goal, unit,
                value <= goal ? "ok" : "OVER");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(FLYVANE_EXE);
    if (instanceLockHeld()) {
        std::fputs("another Flyvane copy of this user runs; close it first\n", stderr);
        return 1;
    }
    XSession x;
    if (!x.ok()) {
        std::fputs("Xvfb with openbox did not come up\n", stderr);
        return 1;
    }
    TempDir dir;
    const fs::path exe = dir.path() / "flyvane";
    fs::copy_file(program, exe);
    const std::uint16_t port = freePortPair();
    // Pairing on, as by default: the controller below brings the code (an
    // older program ignores it).
    writeFile(dir.path() / "flyvane-server.conf",
              "bind_address=127.0.0.1\nport=" + std::to_string(port) + "\npairing_code=K7M2QP\npairing=on\n");
    Process flyvane({exe.string()}, x.env(), dir.path() / "stdout.log", dir.path() / "stderr.log");

    unsigned long window = 0;
    if (!waitFor([&] { return (window = x.findWindow(rc::app::kWindowTitle)) != 0 && x.windowState(window) == "Normal"; },
                 30s) ||
        !waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s)) {
        std::fputs("the window or its server did not come up\n", stderr);
        return 1;
    }
    std::printf("%s, share of one core over %lld s:\n", program.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kMeasure).count()));
    std::this_thread::sleep_for(2s);  // start-up work done
    report("visible, idle", cpuShare(flyvane.pid()), 5, "%");

    {
        WebSocketClient controller;
        if (!controller.connect(port, "/ws/controller?code=K7M2QP")) {
            std::fputs("no controller connection\n", stderr);
            return 1;
        }
        std::atomic<bool> done{false};
        // 120 messages a second, each a little different, like a moving stick.
        std::thread sender([&] {
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; !done.load(); ++i) {
                char axes[64];
                std::snprintf(axes, sizeof axes, "%.4f", std::sin(i / 60.0));
                controller.sendText(std::string(R"({"type":"state","axes":[)") + axes +
                                    R"(,0,0,0,0,0,0,0],"buttons":)" + std::to_string(i % 4) + "}");
                next += std::chrono::microseconds(8333);
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(1s);
        report("a controller streaming at 120 Hz", cpuShare(flyvane.pid()), 25, "%");
        done = true;
        sender.join();
    }

    x.x({"xdotool", "windowminimize", std::to_string(window)});
    if (!waitFor([&] { return x.windowState(window) == "Iconic"; }, 10s)) {
        std::fputs("the window did not minimise\n", stderr);
        return 1;
    }
    std::this_thread::sleep_for(2s);  // the controller's presence has timed out
    report("minimised", cpuShare(flyvane.pid()), 2, "%");

    const auto signalled = std::chrono::steady_clock::now();
    flyvane.signal(SIGTERM);
    const std::optional<int> code = flyvane.waitExit(30s);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
    if (code) {
        report("SIGTERM while minimised, exit after", ms, 1000, "ms");
    } else {
        std::puts("SIGTERM while minimised: still running after 30 s (killed)");
    }
    return 0;
}
