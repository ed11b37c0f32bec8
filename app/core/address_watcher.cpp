/*
 * Polls the address list on its own thread, which stores each differing result in a locked slot
 * for takeChange and then, with the lock released, passes it to the callback.
 */
#include "app/core/address_watcher.hpp"

#include <utility>

namespace rc::app {

AddressWatcher::AddressWatcher(OnChange change, std::chrono::milliseconds every, Read reader)
    : onChange(std::move(change)), interval(every), read(std::move(reader)),
      thread([this](std::stop_token stop) { watch(stop); }) {}

AddressWatcher::~AddressWatcher() {
    thread.request_stop();
    wakeUp.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

std::optional<AddressWatcher::Addresses> AddressWatcher::takeChange() {
    std::lock_guard guard(lock);
    return std::exchange(pending, std::nullopt);
}

void AddressWatcher::watch(std::stop_token stop) {
    std::optional<Addresses> last;
    while (!stop.stop_requested()) {
        Addresses now = read();
        // The first read counts as a change even when it is empty.
        if (!last || now != *last) {
            last = now;
            {
                std::lock_guard guard(lock);
                pending = now;
            }
            if (onChange) {
                onChange(now);
            }
        }
        std::unique_lock guard(lock);
        // The predicate stays false, so a notification alone cannot end the wait; the timeout or a
        // stop request does.
        wakeUp.wait_for(guard, stop, interval, [] { return false; });
    }
}

}  // namespace rc::app
