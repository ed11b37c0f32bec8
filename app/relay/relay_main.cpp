// flyvane-relay: the server without a window, for machines without a display
// and for tests. Prints the addresses (and a QR code of the page address),
// then serves until SIGINT or SIGTERM, with a line for each address that
// appears meanwhile (a network joined).

#include "app/address_watcher.hpp"
#include "app/lan_addresses.hpp"
#include "app/platform/platform.hpp"
#include "app/relay/relay_cli.hpp"
#include "app/settings.hpp"
#include "server/net/relay_service.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// stdout may be a pipe read line by line: every line goes out at once.
void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace rc;
    namespace platform = app::platform;
    // Before any thread exists, so that all of them inherit the block.
    platform::blockStopSignals();
    platform::setUpConsole();

    const app::RelayArguments args = app::parseRelayArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!args.error.empty()) {
        std::fprintf(stderr, "flyvane-relay: %s\nUse --help para ver as opções.\n", args.error.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(app::relayUsage().c_str(), stdout);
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

    server::RelayService relay;
    if (!relay.start(settings.bindAddress, settings.port)) {
        std::fprintf(stderr, "flyvane-relay: %s\n", app::startFailureText(settings.bindAddress, settings.port).c_str());
        return 1;
    }
    std::vector<app::HostEntry> known = app::buildHostEntries(settings.bindAddress, platform::lanIpv4Addresses());
    for (const std::string& line : app::relayBannerLines(app::hostsOf(known), relay.port())) {
        printLine(line);
    }

    // Only the watcher's thread touches `known` from here on.
    const app::AddressWatcher watcher([&](const app::AddressWatcher::Addresses& addresses) {
        std::vector<app::HostEntry> fresh = app::buildHostEntries(settings.bindAddress, addresses);
        for (const app::HostEntry& entry : app::newHosts(known, fresh)) {
            printLine(app::newAddressLine(entry, relay.port()));
        }
        known = std::move(fresh);
    });

    platform::waitForStopSignal();
    relay.stop();
    return 0;
}
