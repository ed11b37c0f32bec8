#pragma once
// An in-process relay on a system-chosen loopback port, stopped by its
// destructor, and the message texts the tests exchange with it.

#include "server/net/relay_service.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace rc::test {

struct TestRelay {
    server::RelayService service;
    server::ControlHub& hub;
    const server::HubStats& stats;
    std::uint16_t port = 0;

    // Without the hub thread, tests drive the hub's ticks themselves.
    explicit TestRelay(const server::ServerLimits& limits = {}, bool runHubThread = false)
        : service(server::RelayService::Options{limits, runHubThread, {}, {}}),
          hub(service.hub()),
          stats(service.stats()) {
        if (!service.start("127.0.0.1", 0)) {
            throw std::runtime_error("the test server did not start");
        }
        port = service.port();
    }
};

// A controller message whose button mask is `buttons` and first axis `axis0`.
inline std::string controllerMessage(std::uint32_t buttons, float axis0 = 0.0f) {
    server::ControlState state;
    state.axes[0] = axis0;
    server::setButtonMask(state, buttons);
    return server::encodeState(state);
}

// What games receive for that controller message.
inline std::string gameState(std::uint32_t buttons, float axis0 = 0.0f) { return controllerMessage(buttons, axis0); }

inline const std::string kNeutral = server::encodeState(server::ControlState{});
inline const std::string kPresenceOn = server::encodePresence(true);
inline const std::string kPresenceOff = server::encodePresence(false);

}  // namespace rc::test
