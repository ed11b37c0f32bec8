#pragma once
// Re-reads the computer's addresses every few seconds on a thread of its own,
// so that a computer that joins a network after start shows the new address
// without blocking the window.

#include "app/platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace rc::app {

class AddressWatcher {
public:
    using Addresses = std::vector<platform::NetworkAddress>;
    using Read = std::function<Addresses()>;
    using OnChange = std::function<void(const Addresses&)>;

    static constexpr std::chrono::milliseconds kInterval{3000};

    // Reads once at once, then every `interval`; after a read that differs
    // from the last one, `onChange` runs on the watcher's thread with it.
    explicit AddressWatcher(OnChange onChange, std::chrono::milliseconds interval = kInterval,
                            Read read = platform::lanIpv4Addresses);
    ~AddressWatcher();  // stops and joins the thread
    AddressWatcher(const AddressWatcher&) = delete;
    AddressWatcher& operator=(const AddressWatcher&) = delete;

    // The addresses of the latest read, once per change; nothing otherwise.
    std::optional<Addresses> takeChange();

private:
    void watch(std::stop_token stop);

    OnChange onChange;
    std::chrono::milliseconds interval;
    Read read;
    std::mutex lock;
    std::condition_variable_any wakeUp;
    std::optional<Addresses> pending;
    std::jthread thread;  // last: starts once the rest is in place
};

}  // namespace rc::app
