#include "app/gui/application.hpp"

#include "app/gui/dashboard.hpp"
#include "server/net/server_host.hpp"

namespace rc::app {

Application::Application() = default;

Application::~Application() { shutdown(); }

bool Application::init() {
    loadSettings(settingsFilePath(), settings);
    settingsLoaded = true;
    stats = std::make_unique<server::HubStats>();
    hub = std::make_unique<server::ControlHub>(*stats);
    hub->start();
    serverHost = std::make_unique<server::ServerHost>(*hub, *stats);
    startServer();  // a server that cannot start leaves the dashboard showing it offline
    dashboard = std::make_unique<Dashboard>(this, stats.get(), [this](std::uint16_t port) { applyPort(port); });
    return dashboard->initWindow();
}

void Application::run(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest) {
    if (dashboard) {
        dashboard->runLoop(stop, takeActivationRequest);
    }
}

void Application::shutdown() {
    if (dashboard) {
        dashboard->shutdown();
    }
    if (hub) {
        hub->stop();
    }
    stopServer();
    if (settingsLoaded) {
        saveSettings(settingsFilePath(), settings);
    }
}

bool Application::startServer() {
    if (!serverHost) {
        return false;
    }
    return serverHost->startServer(settings.bindAddress, settings.port);
}

void Application::stopServer() {
    if (serverHost) {
        serverHost->stopServer();
    }
}

void Application::applyPort(std::uint16_t port) {
    if (port == 0 || port == settings.port) {
        return;
    }
    settings.port = port;
    // The file holds the new preferred port even if the server then falls
    // back to another one.
    saveSettings(settingsFilePath(), settings);
    startServer();
}

}  // namespace rc::app
