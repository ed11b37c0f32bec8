/*
 * Joins host, port and path into the page and game addresses. Both kinds pass the host through
 * urlHost, and the paired and local forms build on the plain ones.
 */
#include "app/core/urls.hpp"

namespace rc::app {

std::string urlHost(const std::string& host) {
    // The port is passed apart, so a colon marks an IPv6 literal. It must come without brackets,
    // or it gets a second pair.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string controllerUrl(const std::string& host, std::uint16_t port) {
    return "http://" + urlHost(host) + ":" + std::to_string(port) + "/";
}

std::string pairedControllerUrl(const std::string& host, std::uint16_t port, const std::string& pairingCode,
                                const std::string& pairingSecret) {
    if (pairingCode.empty()) {
        return controllerUrl(host, port);
    }
    // '-' is outside the code's alphabet: the page tells the two apart.
    return controllerUrl(host, port) + "#" + pairingCode + (pairingSecret.empty() ? "" : "-" + pairingSecret);
}

std::string localGameAddress(std::uint16_t port) { return lanGameAddress("127.0.0.1", port); }

std::string lanGameAddress(const std::string& host, std::uint16_t port) {
    return "ws://" + urlHost(host) + ":" + std::to_string(port) + "/ws/game";
}

}  // namespace rc::app
