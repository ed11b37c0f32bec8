#pragma once
// The root object of the desktop program: owns the settings, the relay
// service (live figures, hub and server) and the dashboard, starts them in a
// fixed order and tears them down in the reverse one.

#include "app/settings.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace rc::server {
class RelayService;
}

namespace rc::app {

class Dashboard;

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

    // The dashboard's "Aplicar": stores and saves the new preferred port and
    // restarts the server from it. 0 or the current port changes nothing.
    void applyPort(std::uint16_t port);

    const Settings& readSettings() const { return settings; }

private:
    Settings settings;
    std::unique_ptr<server::RelayService> relay;
    std::unique_ptr<Dashboard> dashboard;
    bool settingsLoaded = false;  // never save defaults over a file not yet read
};

}  // namespace rc::app
