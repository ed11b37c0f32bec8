#include "app/gui/application.hpp"

#include "app/core/channel_notice.hpp"
#include "app/gui/dashboard.hpp"
#include "app/platform/vjoy.hpp"
#include "server/net/relay_service.hpp"
#include "server/rtc/notice.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <filesystem>
#include <fstream>

namespace rc::app {

Application::Application() = default;

Application::~Application() { shutdown(); }

bool Application::init() {
    // Chosen once: the window names this file, and every save goes there.
    settingsFile = settingsFilePath();
    loadSettings(settingsFile, settings);
    settingsLoaded = true;
    // A file from before pairing gets a code, kept from now on.
    if (ensurePairingCode(settings)) {
        saveSettings(settingsFile, settings);
    }
    relay = std::make_unique<server::RelayService>();
    applyPairing();
    // A phone or game that comes or goes shows at once, not at the next idle frame.
    relay->hub().setChangeListener([this] { waker.wake(); });
    relay->setChannelNoticeListener([this](const server::RtcNotice& notice) {
        {
            std::lock_guard guard(channelLineMutex);
            lastChannelLine = channelNoticeLine(notice);
            ++channelNotices;
            lastChannelNotice = notice.kind;
        }
        waker.wake();
    });
    startServer();  // a server that cannot start leaves the dashboard showing it offline
    dashboard = std::make_unique<Dashboard>(
        this, &relay->stats(), [this](std::uint16_t port) { applyPort(port); }, waker);
    return dashboard->initWindow();
}

void Application::run(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest) {
    if (!dashboard) {
        return;
    }
    dashboard->runLoop(stop, takeActivationRequest);
    // For the window tests: what the loop did, in the file they name.
    if (const char* report = std::getenv(kLoopReportVariable)) {
        const LoopCounts& counts = dashboard->loopCounts();
        std::ofstream(std::filesystem::path(report)) << "wakes_while_minimised=" << counts.wakesWhileMinimised
                                                     << "\nframes=" << counts.frames << "\n";
    }
}

void Application::shutdown() {
    if (dashboard) {
        dashboard->shutdown();
    }
    if (setUpThread.joinable()) {
        setUpThread.join();  // the tool runs to its end; it never waits for us
    }
    joystick.reset();  // the failsafe, then the device is gone
    if (relay) {
        relay->stop();
    }
    if (settingsLoaded) {
        saveSettings(settingsFile, settings);
    }
}

bool Application::startServer() {
    if (!relay) {
        return false;
    }
    ++serverStarts;
    const bool running = relay->start(settings.bindAddress, settings.port);
    syncJoystick(true);
    return running;
}

void Application::stopServer() {
    if (relay) {
        relay->stopServer();
    }
    syncJoystick(false);
}

void Application::setJoystick(bool on) {
    if (on == settings.joystick) {
        return;
    }
    settings.joystick = on;
    saveSettings(settingsFile, settings);
    syncJoystick(true);
}

void Application::syncJoystick(bool retry) {
    using State = JoystickStatus::State;
    if (!settings.joystick || !relay || !relay->stats().running.load()) {
        joystick.reset();
        joystickState = {settings.joystick ? State::waitingServer : State::off, {}, 0};
        if (relay) {
            // The hub may still hold the reason of a device that never came.
            relay->hub().setJoystickState(joystickStateName(joystickState.state));
        }
        return;
    }
    if (joystick || !retry) {
        return;
    }
    joystick = std::make_unique<JoystickMirror>(relay->hub());
    joystickState = joystick->status();
    if (!joystick->active()) {
        joystick.reset();
    }
}

void Application::setUpJoystick() {
    if (setUpThread.joinable() || joystickState.tool.empty()) {
        return;
    }
    setUpEnded.store(false);
    setUpThread = std::thread([this, tool = joystickState.tool] {
        platform::runAsAdministrator(tool, platform::vjoy::kSetUpArguments);
        setUpEnded.store(true);
        wake();
    });
}

void Application::finishJoystickSetUp() {
    if (!setUpThread.joinable() || !setUpEnded.load()) {
        return;
    }
    setUpThread.join();
    // Whether it ran or the user said no, the device says what is true now.
    joystick.reset();
    syncJoystick(true);
}

bool Application::retryStart() {
    loadSettings(settingsFile, settings);
    ensurePairingCode(settings);
    applyPairing();
    return startServer();
}

void Application::applyPairing() {
    if (relay) {
        relay->pairing().set(settings.pairing && !settings.pairingCode.empty()
                                 ? std::optional<std::string>(settings.pairingCode)
                                 : std::nullopt,
                             settings.pairingSecret);
    }
}

std::string Application::pairingCodeInForce() const {
    return settings.pairing ? settings.pairingCode : std::string();
}

std::string Application::pairingSecretInForce() const {
    return settings.pairing ? settings.pairingSecret : std::string();
}

std::string Application::channelLine() const {
    std::lock_guard guard(channelLineMutex);
    return lastChannelLine;
}

Application::ChannelFacts Application::channelFacts() const {
    ChannelFacts facts;
    {
        std::lock_guard guard(channelLineMutex);
        facts.notices = channelNotices;
        facts.latest = lastChannelNotice;
    }
    facts.peers = relay ? relay->channelService().peerCount() : 0;
    return facts;
}

server::GuessingFigures Application::guessingFigures() const {
    return relay ? relay->pairing().guessing() : server::GuessingFigures{};
}

void Application::renewPairingCode() {
    if (!renewPairing(settings)) {
        return;  // the system gave no random bytes: the old code stays
    }
    saveSettings(settingsFile, settings);
    applyPairing();
}

void Application::requirePairing(bool on) {
    if (settings.pairing == on) {
        return;
    }
    settings.pairing = on;
    ensurePairingCode(settings);
    saveSettings(settingsFile, settings);
    applyPairing();
}

bool Application::startFailedAtBindAddress() const {
    return relay && relay->startFailure() == server::StartFailure::bindAddress;
}

void Application::applyPort(std::uint16_t port) {
    // The preferred port again after a fallback: it may be free by now.
    const bool retryPreferred = port == settings.port && relay && relay->port() != port;
    if (port == 0 || (port == settings.port && !retryPreferred)) {
        return;
    }
    settings.port = port;
    // The file holds the new preferred port even if the server then falls
    // back to another one.
    saveSettings(settingsFile, settings);
    startServer();
}

}  // namespace rc::app
