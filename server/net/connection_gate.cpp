/*
 * Works out how many connections may be open and keeps the count, in all and per remote address.
 * Admission hands out a slot carrying the address, and destroying or overwriting that slot gives
 * the place back to the gate under the same mutex. A slot holds a plain pointer to its gate, so
 * the gate must outlive its slots.
 */
#include "server/net/connection_gate.hpp"

#include "server/net/server_limits.hpp"

#include <utility>

namespace rc::server {

std::size_t connectionCap(const ServerLimits& limits, std::uint64_t descriptorLimit) {
    if (limits.maxConnections != 0) {
        return limits.maxConnections;
    }
    if (descriptorLimit == 0) {
        return kDefaultMaxConnections;
    }
    // A tiny limit still admits a few connections rather than none.
    const std::uint64_t floor = 16;
    // Comparing with the sum first keeps the unsigned subtraction from wrapping. A limit of
    // kReservedDescriptors + 17 gives 17; anything lower gives 16.
    return static_cast<std::size_t>(
        descriptorLimit > kReservedDescriptors + floor ? descriptorLimit - kReservedDescriptors : floor);
}

}  // namespace rc::server

namespace rc::server::detail {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : gate(std::exchange(other.gate, nullptr)), address(std::move(other.address)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        gate = std::exchange(other.gate, nullptr);
        address = std::move(other.address);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    if (gate != nullptr) {
        // The pointer is cleared as it is used, so a slot gives its place back once, and a
        // moved-from or empty slot gives back nothing.
        std::exchange(gate, nullptr)->release(address);
    }
}

ConnectionSlot ConnectionGate::admit(const std::string& address) {
    std::lock_guard guard(mutex);
    auto it = byAddress.find(address);
    const std::size_t fromAddress = it == byAddress.end() ? 0 : it->second;
    // Checked under the same lock as the increments below, so two threads cannot both take the
    // last place.
    if (count >= total || fromAddress >= perAddress) {
        return {};
    }
    ++count;
    if (it == byAddress.end()) {
        byAddress.emplace(address, 1);
    } else {
        ++it->second;
    }
    return ConnectionSlot(this, address);
}

void ConnectionGate::release(const std::string& address) {
    std::lock_guard guard(mutex);
    auto it = byAddress.find(address);
    if (it == byAddress.end()) {
        return;
    }
    --count;
    // The entry goes with its last connection, so the map holds only addresses connected now.
    if (--it->second == 0) {
        byAddress.erase(it);
    }
}

std::size_t ConnectionGate::open() const {
    std::lock_guard guard(mutex);
    return count;
}

std::size_t ConnectionGate::openFrom(const std::string& address) const {
    std::lock_guard guard(mutex);
    auto it = byAddress.find(address);
    return it == byAddress.end() ? 0 : it->second;
}

}  // namespace rc::server::detail
