// flyvane-relay: the server without a window, for machines without a display
// and for tests. Prints the settings file it uses and the addresses (and a QR
// code of the page address), then serves until SIGINT or SIGTERM, with a line
// for each address that appears meanwhile (a network joined). On a terminal a
// status line is redrawn in place every second; otherwise a line is written
// only when presence changes, so that logs stay short. A burst of guessing
// at the pairing code gets a line of its own.

#include "app/core/address_watcher.hpp"
#include "app/core/channel_notice.hpp"
#include "app/core/joystick.hpp"
#include "app/core/lan_addresses.hpp"
#include "app/core/pairing_notice.hpp"
#include "app/platform/platform.hpp"
#include "app/relay/demo.hpp"
#include "app/relay/record_writer.hpp"
#include "app/relay/recording.hpp"
#include "app/relay/relay_cli.hpp"
#include "app/relay/replay_player.hpp"
#include "app/core/settings.hpp"
#include "flyvane/version.hpp"
#include "server/net/relay_service.hpp"


#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Console output from the main thread and the address watcher. stdout may be
// a pipe read line by line: every line goes out at once. A status line in
// place is cleared for a full line and drawn again after it.
class Console {
public:
    void line(const std::string& text) {
        std::lock_guard guard(mutex);
        if (statusWidth != 0) {
            write(rc::app::redrawnStatus("", statusWidth) + "\r");
        }
        write(text + "\n");
        if (statusWidth != 0) {
            write(status);
        }
    }

    void showStatus(const std::string& text) {
        std::lock_guard guard(mutex);
        write(rc::app::redrawnStatus(text, statusWidth));
        status = text;
        statusWidth = rc::app::displayWidth(text);
    }

    // The status line stays on screen; the shell starts below it.
    void endStatus() {
        std::lock_guard guard(mutex);
        if (statusWidth != 0) {
            write("\n");
            statusWidth = 0;
        }
    }

private:
    static void write(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    std::mutex mutex;
    std::string status;
    std::size_t statusWidth = 0;
};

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
    if (args.version) {
        std::printf("%s\n", std::string(kVersionLine).c_str());
        return 0;
    }

    app::Settings settings;
    const std::filesystem::path settingsFile = app::settingsFilePath();
    std::error_code missing;
    app::SettingsFileState settingsState = app::SettingsFileState::existing;
    const bool fileExists = std::filesystem::exists(settingsFile, missing);
    if (fileExists) {
        app::loadSettings(settingsFile, settings);
    }
    // --pairing holds for this run only; the code itself is kept in the
    // file, so that the phone that scanned it stays paired next time.
    const bool pairing = args.pairing.value_or(settings.pairing);
    bool codeMade = false;
    if (args.newCode) {
        // Without random bytes the old code stays, and that is no new code.
        codeMade = app::renewPairing(settings);
    } else if (pairing) {
        codeMade = app::ensurePairingCode(settings);
    }
    if ((pairing && settings.pairingCode.empty()) || (args.newCode && !codeMade)) {
        std::fprintf(stderr, "flyvane-relay: não foi possível criar o código de pareamento (o sistema não forneceu "
                             "números aleatórios)\n");
        return 1;
    }
    if (!fileExists) {
        // The user finds the file to edit where the relay says it is.
        settingsState = app::saveSettings(settingsFile, settings) ? app::SettingsFileState::created
                                                                  : app::SettingsFileState::notCreated;
    } else if (codeMade && !app::saveSettings(settingsFile, settings)) {
        std::fprintf(stderr, "flyvane-relay: não foi possível salvar o código de pareamento em %s; ele vale só nesta "
                             "execução\n", platform::pathUtf8(settingsFile).c_str());
    }
    const std::string pairingCode = pairing ? settings.pairingCode : std::string();
    // The secret goes only where a person reads it to open the page: the
    // terminal's address and QR code. A pipe or the journal is a log, and
    // gets the address with the code alone.
    const std::string pairingSecret = pairing && platform::stdoutIsTerminal() ? settings.pairingSecret : std::string();
    // Overrides hold for this run only; the file is left as it is.
    if (args.port) {
        settings.port = *args.port;
    }
    if (args.bindAddress) {
        settings.bindAddress = *args.bindAddress;
    }

    // A bad recording stops the relay before it serves anything.
    app::Recording recording;
    if (args.replayFile) {
        recording = app::readRecordingFile(*args.replayFile);
        if (!recording.ok()) {
            const std::string where = recording.errorLine ? ", linha " + std::to_string(recording.errorLine) : "";
            std::fprintf(stderr, "flyvane-relay: gravação inválida em %s%s: %s\n", args.replayFile->c_str(),
                         where.c_str(), recording.error.c_str());
            return 2;
        }
    }
    // Declared before the relay: the hub may still write to it until the
    // relay has stopped.
    app::RecordWriter writer;
    if (args.recordFile) {
        std::string why;
        if (!writer.open(*args.recordFile, &why)) {
            std::fprintf(stderr, "flyvane-relay: não foi possível criar %s: %s\n", args.recordFile->c_str(),
                         why.c_str());
            return 2;
        }
    }

    // What wakes the loop below: a stop, or news from the hub or the
    // joystick. Declared before the relay, whose hub calls the listeners
    // until it stops.
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopRequested = false;
    bool news = false;
    // The data channel's events, from the server's worker, printed by the loop.
    std::vector<std::string> channelLines;

    // Room for the connection cap that the server takes from this limit.
    platform::raiseDescriptorLimit();
    server::RelayService relay;
    const auto raise = [&](bool& flag) {
        std::lock_guard guard(wakeMutex);
        flag = true;
        wake.notify_all();
    };
    const auto wakeLoop = [&] { raise(news); };
    relay.hub().setChangeListener(wakeLoop);
    relay.setChannelNoticeListener([&](const server::RtcNotice& notice) {
        std::lock_guard guard(wakeMutex);
        channelLines.push_back(app::channelNoticeLine(notice));
        news = true;
        wake.notify_all();
    });
    relay.pairing().set(pairing ? std::optional<std::string>(pairingCode) : std::nullopt, settings.pairingSecret);
    if (!relay.start(settings.bindAddress, settings.port)) {
        std::fprintf(stderr, "flyvane-relay: %s\n", app::startFailureText(settings.bindAddress, settings.port).c_str());
        return 1;
    }
    // The writer listens like a game, from the server's start on.
    if (args.recordFile) {
        relay.hub().onGameOpen(&writer);
    }
    std::unique_ptr<app::DemoDriver> demo;
    if (args.demo) {
        demo = std::make_unique<app::DemoDriver>(relay.hub(), relay.stats());
        demo->start();
    }
    std::optional<platform::FineTimers> fineTimers;  // outlives the player
    std::unique_ptr<app::ReplayPlayer> player;
    const std::size_t replayCount = recording.messages.size();
    const auto replayMs = replayCount
        ? std::chrono::duration_cast<std::chrono::milliseconds>(recording.messages.back().at -
                                                                recording.messages.front().at)
              .count()
        : 0;
    if (args.replayFile) {
        fineTimers.emplace();
        player = std::make_unique<app::ReplayPlayer>(relay.hub(), relay.stats(), std::move(recording.messages),
                                                     args.loop);
        player->start();
    }

    // The joystick lives while the server does; the file's switch holds
    // unless --joystick turns it on for this run.
    std::unique_ptr<app::JoystickMirror> joystick;
    if (args.joystick || settings.joystick) {
        joystick = std::make_unique<app::JoystickMirror>(relay.hub(), wakeLoop);
    }

    std::vector<app::HostEntry> known = app::buildHostEntries(settings.bindAddress, platform::lanIpv4Addresses());
    // Taken before the banner: a controller that comes as soon as the
    // address is printed must still get its line on a pipe.
    bool wasActive = relay.stats().controllerActive.load();
    std::uint64_t burstsSeen = 0;
    Console console;
    console.line(app::settingsFileLine(platform::pathUtf8(settingsFile), settingsState));
    for (const std::string& line : app::relayBannerLines(app::hostsOf(known), relay.port(), pairingCode, pairingSecret)) {
        console.line(line);
    }
    if (relay.channelPort() == 0) {
        console.line(app::channelNoticeLine({server::RtcNoticeKind::givenUp, "data channel unavailable"}));
    } else if (const std::string line = app::channelPortLine(relay.port(), relay.channelPort()); !line.empty()) {
        console.line(line);
    }
    for (const std::string& line : app::relayModeLines(args, replayCount, replayMs)) {
        console.line(line);
    }
    std::optional<app::JoystickStatus> joystickShown;
    if (joystick) {
        joystickShown = joystick->status();
        console.line(app::relayJoystickLine(*joystickShown));
    }

    // Only the watcher's thread touches `known` from here on.
    const app::AddressWatcher watcher([&](const app::AddressWatcher::Addresses& addresses) {
        std::vector<app::HostEntry> fresh = app::buildHostEntries(settings.bindAddress, addresses);
        for (const app::HostEntry& entry : app::newHosts(known, fresh)) {
            console.line(app::newAddressLine(entry, relay.port(), pairingCode, pairingSecret));
        }
        known = std::move(fresh);
    });

    const platform::StopSignalWatcher stopWatcher([&] { raise(stopRequested); });
    // The loop wakes when presence, a count or the joystick's state changes,
    // and every second for the rest: the status line, a burst of guessing.
    // At a pilot's rate it costs a wake-up a second, not one per state.
    const bool terminal = platform::stdoutIsTerminal();
    auto nextStatus = std::chrono::steady_clock::now();
    std::vector<std::string> pendingChannelLines;
    for (;;) {
        {
            std::unique_lock lock(wakeMutex);
            if (wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopRequested || news; }) &&
                stopRequested) {
                break;
            }
            news = false;
            pendingChannelLines.swap(channelLines);
        }
        for (const std::string& line : std::exchange(pendingChannelLines, {})) {
            console.line(line);
        }
        // A line per burst of guessing, on a terminal as on a pipe; before
        // presence, which a controller let in after it may change.
        const std::uint64_t bursts = relay.pairing().guessing().bursts;
        if (bursts != burstsSeen) {
            console.line(app::kGuessingNotice);
            burstsSeen = bursts;
        }
        const server::StatusFigures figures = server::statusFigures(relay.stats());
        if (terminal && std::chrono::steady_clock::now() >= nextStatus) {
            console.showStatus(app::relayStatusLine(figures));
            nextStatus = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        } else if (!terminal && figures.active != wasActive) {
            console.line(app::relayPresenceLine(figures));
        }
        wasActive = figures.active;
        // A device that stops taking reports, and its return, get a line each.
        if (joystick) {
            app::JoystickStatus now = joystick->status();
            if (now != *joystickShown) {
                console.line(app::relayJoystickLine(now));
                joystickShown = std::move(now);
            }
        }
    }
    console.endStatus();
    // What drives the hub goes first, then the server; the recording ends
    // last, with everything the games were sent.
    demo.reset();
    player.reset();
    joystick.reset();  // the failsafe, then the device is gone
    relay.stop();
    writer.stop();
    return 0;
}
