// Entry point of the desktop program: one copy per user, signals that end the
// frame loop cleanly, and the application from construction to destruction.

#include "app/gui/application.hpp"
#include "app/gui/view.hpp"
#include "app/platform/platform.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

constexpr const char* kInstanceName = "flyvane-server";

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onSignal(int) { stopRequested.exchange(true); }

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    namespace platform = rc::app::platform;

    platform::SingleInstanceGuard guard(kInstanceName);
    if (!guard.acquired()) {
        platform::activateExistingWindow(kInstanceName, rc::app::kWindowTitle);
        std::fputs("O Flyvane já está em execução.\n", stderr);
        return 0;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    int exitCode = 0;
    {
        rc::app::Application application;
        if (application.init()) {
            application.run(stopRequested, [&guard] { return guard.takeActivationRequest(); });
            application.shutdown();
        } else {
            exitCode = 1;
        }
    }  // the destructor stops whatever init started and saves the settings
    return exitCode;
}
