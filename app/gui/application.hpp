#pragma once
// The root object of the desktop program: owns the settings, the relay
// service (live figures, hub and server) and the dashboard, starts them in a
// fixed order and tears them down in the reverse one. Besides them it holds
// the waker through which other threads end the window's sleep.

#include "app/gui/window.hpp"
#include "app/core/joystick.hpp"
#include "app/core/settings.hpp"
#include "server/pairing.hpp"
#include "server/rtc/notice.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rc::server {
class RelayService;
}

namespace rc::app {

class Dashboard;

// Names a file where run() leaves the frame loop's counts when it returns.
inline constexpr const char* kLoopReportVariable = "FLYVANE_LOOP_REPORT";

class Application {
public:
    Application();
    ~Application();  // shutdown, then the members in reverse order
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Settings loaded, hub running, server started (up or down), window open.
    // False when the window cannot be created; the caller still destroys the
    // application, which stops what did start.
    bool init();

    // The frame loop; returns when the window is closed or `stop` is set.
    void run(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest = {});

    // Window closed, hub stopped, server stopped, settings saved. Idempotent.
    void shutdown();

    bool startServer();
    void stopServer();

    // "Tentar novamente": the settings file read again (the user may have
    // corrected the bind address in it), then the start again.
    bool retryStart();

    // Whether the last start failed because nothing can listen on the bind
    // address (rather than because every port was taken).
    bool startFailedAtBindAddress() const;

    // The dashboard's "Aplicar": stores and saves the new preferred port and
    // restarts the server from it. 0, or the preferred port while the server
    // already runs on it, changes nothing.
    void applyPort(std::uint16_t port);

    // Ends the frame loop's sleep so that it looks at `stop` and the rest at
    // once. Any thread, any time.
    void wake() { waker.wake(); }

    // The "Joystick virtual" switch: stores and saves it, then makes or
    // removes the device (which exists only while a server runs).
    void setJoystick(bool on);
    JoystickStatus joystickStatus() const { return joystick ? joystick->status() : joystickState; }
    // "Configurar vJoy": runs vJoyConfig elevated on a thread of its own
    // (Windows asks the user; no dialog of ours), so the window keeps
    // drawing. Nothing while a run is under way.
    void setUpJoystick();
    bool joystickSetUpRunning() const { return setUpThread.joinable(); }
    // Each frame, GUI thread: once the run has ended, the device is tried
    // again.
    void finishJoystickSetUp();
    // "Novo código": a fresh pairing code and secret, saved at once;
    // controllers that used the old ones are dropped.
    void renewPairingCode();

    // "Exigir código": pairing on or off, saved at once. Turned on, it drops
    // controllers that came in without the code.
    void requirePairing(bool on);

    // The code the QR address carries: the pairing code when pairing is on,
    // empty when it is off.
    std::string pairingCodeInForce() const;
    // The secret the QR code carries beside it, on the same terms. Only for
    // what opens the page: the QR code, "Copiar", "Abrir interface".
    std::string pairingSecretInForce() const;

    // Guessing at the running server's pairing code; nothing when it is down.
    server::GuessingFigures guessingFigures() const;

    // The data channel's latest event as the window shows it (empty before
    // the first): any thread.
    std::string channelLine() const;

    // What the firewall hint needs of the channel: how many notices have
    // come, the latest one's kind, and the peers the relay holds. Any thread.
    struct ChannelFacts {
        std::uint64_t notices = 0;
        std::optional<server::RtcNoticeKind> latest;
        std::size_t peers = 0;
    };
    ChannelFacts channelFacts() const;

    const Settings& readSettings() const { return settings; }

    // The settings file this run reads and writes (chosen at init).
    const std::filesystem::path& usedSettingsFile() const { return settingsFile; }

    // How many times a server start was asked for: a new count is a new
    // server run, whether or not the port changed.
    std::uint64_t serverStartCount() const { return serverStarts; }

private:
    // The device to match the switch and the server: made when both are on
    // and it does not exist, removed when either is off. A failed attempt is
    // tried again at the next start or switch.
    void syncJoystick(bool retry);
    void applyPairing();  // the settings' pairing to the server

    FrameWaker waker;  // first in, last out: every thread may still call it
    Settings settings;
    std::filesystem::path settingsFile;
    std::uint64_t serverStarts = 0;
    mutable std::mutex channelLineMutex;  // the server's worker writes, the window reads
    std::string lastChannelLine;
    std::uint64_t channelNotices = 0;
    std::optional<server::RtcNoticeKind> lastChannelNotice;
    std::unique_ptr<server::RelayService> relay;
    std::unique_ptr<JoystickMirror> joystick;  // after the relay: detached from its hub first
    JoystickStatus joystickState;
    std::thread setUpThread;
    std::atomic<bool> setUpEnded{false};
    std::unique_ptr<Dashboard> dashboard;
    bool settingsLoaded = false;  // never save defaults over a file not yet read
};

}  // namespace rc::app
