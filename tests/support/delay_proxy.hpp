#pragma once
// A TCP proxy on loopback that holds every byte for a fixed time in each
// direction, so a link looks like a slow network: a round trip through it
// takes at least twice the delay.

#include <chrono>
#include <cstdint>
#include <memory>

namespace rc::test {

class DelayProxy {
public:
    // Listens on a system-chosen loopback port and forwards each connection
    // to 127.0.0.1:targetPort.
    DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delayEachWay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace rc::test
