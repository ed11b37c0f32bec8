// Entry point of the desktop program: one copy per user, signals that end the
// frame loop cleanly, and the application from construction to destruction.

#include "app/gui/application.hpp"
#include "app/gui/view.hpp"
#include "app/platform/platform.hpp"
#include "flyvane/version.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr const char* kInstanceName = "flyvane-server";

}  // namespace

int main(int argc, char** argv) {
    namespace platform = rc::app::platform;
    // Answered before anything else: no window, no lock, no server.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            platform::useParentConsole();
            std::printf("%s\n", std::string(rc::kVersionLine).c_str());
            std::fflush(stdout);
            return 0;
        }
    }
    // Before any thread exists, so that all of them inherit the block and a
    // stop signal is taken only by the watcher below.
    platform::blockStopSignals();
    // Room for the connection cap that the server takes from this limit.
    platform::raiseDescriptorLimit();

    platform::SingleInstanceGuard guard(kInstanceName);
    if (!guard.acquired()) {
        platform::activateExistingWindow(kInstanceName, rc::app::kWindowTitle);
        std::fputs("O Flyvane já está em execução.\n", stderr);
        return 0;
    }

    std::atomic<bool> stopRequested{false};
    int exitCode = 0;
    {
        rc::app::Application application;
        // The window may be asleep (minimised, idle): a signal or a raise
        // request wakes it.
        const platform::StopSignalWatcher stopWatcher([&] {
            stopRequested.store(true);
            application.wake();
        });
        guard.onActivationRequest([&application] { application.wake(); });
        if (application.init()) {
            application.run(stopRequested, [&guard] { return guard.takeActivationRequest(); });
            application.shutdown();
        } else {
            exitCode = 1;
        }
        guard.onActivationRequest({});  // the guard outlives the application
    }  // the destructor stops whatever init started and saves the settings
    return exitCode;
}
