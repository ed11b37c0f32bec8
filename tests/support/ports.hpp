#pragma once
// Loopback ports for tests that start servers or programs on a port of
// their choosing.

#include <cstdint>
#include <memory>
#include <string>

namespace rc::test {

// A port that the server's own trial bind on `address` finds free, together
// with the `count - 1` ports above it; below 65000, so that a server's
// fallback to the next ports stays in range. 0 when none was found.
std::uint16_t freePortRange(int count = 1, const std::string& address = "127.0.0.1");
inline std::uint16_t freePort() { return freePortRange(1); }

// Listening sockets that keep ports taken, as another program would.
class PortHolder {
public:
    PortHolder();
    explicit PortHolder(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool hold(std::uint16_t port, const std::string& address = "127.0.0.1");
    bool ok() const;  // every hold so far succeeded

private:
    struct State;
    std::unique_ptr<State> state;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool canConnect(std::uint16_t port);

}  // namespace rc::test
