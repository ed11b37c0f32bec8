#pragma once
// Counts open connections per remote address and in all, so that one host
// (or a flood from many) cannot take every descriptor of the process. Any
// thread: the accept thread takes slots, sessions give them back wherever
// they end.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace rc::server::detail {

class ConnectionGate;

// One admitted connection; given back when destroyed. Moves with the
// connection from the HTTP session to the WebSocket session.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionGate* gate, std::string address) : gate(gate), address(std::move(address)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    explicit operator bool() const { return gate != nullptr; }
    const std::string& remoteAddress() const { return address; }

private:
    void release();
    ConnectionGate* gate = nullptr;
    std::string address;
};

class ConnectionGate {
public:
    ConnectionGate(std::size_t perAddress, std::size_t total) : perAddress(perAddress), total(total) {}

    // An empty slot when a cap is reached.
    ConnectionSlot admit(const std::string& address);

    std::size_t open() const;
    std::size_t openFrom(const std::string& address) const;

private:
    friend class ConnectionSlot;
    void release(const std::string& address);

    const std::size_t perAddress;
    const std::size_t total;
    mutable std::mutex mutex;
    std::map<std::string, std::size_t, std::less<>> byAddress;
    std::size_t count = 0;
};

}  // namespace rc::server::detail
