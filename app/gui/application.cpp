#include "app/gui/application.hpp"

#include "app/gui/dashboard.hpp"
#include "server/net/relay_service.hpp"

namespace rc::app {

Application::Application() = default;

Application::~Application() { shutdown(); }

bool Application::init() {
    loadSettings(settingsFilePath(), settings);
    settingsLoaded = true;
    relay = std::make_unique<server::RelayService>();
    startServer();  // a server that cannot start leaves the dashboard showing it offline
    dashboard = std::make_unique<Dashboard>(this, &relay->stats(), [this](std::uint16_t port) { applyPort(port); });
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
    if (relay) {
        relay->stop();
    }
    if (settingsLoaded) {
        saveSettings(settingsFilePath(), settings);
    }
}

bool Application::startServer() {
    return relay && relay->start(settings.bindAddress, settings.port);
}

void Application::stopServer() {
    if (relay) {
        relay->stopServer();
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
