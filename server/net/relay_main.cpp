// flyvane-relay: the server without a window, for machines without a display
// and for tests. Prints the addresses (and a QR code of the page address),
// then serves until SIGINT or SIGTERM.

#include "app/lan_addresses.hpp"
#include "app/settings.hpp"
#include "server/control_hub.hpp"
#include "server/net/relay_cli.hpp"
#include "server/net/server_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) { stopRequested.store(true); }

// stdout may be a pipe read line by line: every line goes out at once.
void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace rc;
#ifdef _WIN32
    // The texts and the QR blocks are UTF-8; the console must read them so.
    ::SetConsoleOutputCP(CP_UTF8);
#endif

    const server::RelayArguments args = server::parseRelayArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!args.error.empty()) {
        std::fprintf(stderr, "flyvane-relay: %s\nUse --help para ver as opções.\n", args.error.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(server::relayUsage().c_str(), stdout);
        return 0;
    }

    app::Settings settings;
    app::loadSettings(app::settingsFilePath(), settings);
    // Overrides hold for this run only; the file is left as it is.
    if (args.port) {
        settings.port = *args.port;
    }
    if (args.bindAddress) {
        settings.bindAddress = *args.bindAddress;
    }

    // The handlers only raise the flag; the main thread stops everything.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the relay
#endif

    server::HubStats stats;
    server::ControlHub hub(stats);
    server::ServerHost host(hub, stats);
    hub.start();
    if (!host.startServer(settings.bindAddress, settings.port)) {
        const unsigned lastPort = std::min(65535u, settings.port + 19u);
        std::fprintf(stderr,
                     "flyvane-relay: não foi possível iniciar o servidor em %s nas portas %u a %u. "
                     "Verifique se a porta está livre e tente outra com --port.\n",
                     settings.bindAddress.c_str(), static_cast<unsigned>(settings.port), lastPort);
        hub.stop();
        return 1;
    }

    for (const std::string& line : server::relayBannerLines(app::hostListFor(settings.bindAddress), stats.port.load())) {
        printLine(line);
    }

    while (!stopRequested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    hub.stop();
    host.stopServer();
    return 0;
}
