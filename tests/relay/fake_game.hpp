/*
 * Gives tests a recording connection and a way to wait: texts are stored under a mutex, so one
 * thread may send while another reads, and eventually polls a condition until it holds or time
 * runs out.
 */
#pragma once
// A game as the hub sees it: keeps every text it is sent, in order.

#include "server/control_hub.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc::test {

class FakeGame final : public server::Connection {
public:
    void sendText(server::SharedText text) override {
        std::lock_guard guard(mutex);
        texts.push_back(*text);
    }

    // Returns a copy, which stays valid while more texts arrive.
    std::vector<std::string> received() {
        std::lock_guard guard(mutex);
        return texts;
    }

    std::size_t count() {
        std::lock_guard guard(mutex);
        return texts.size();
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The condition is tried before the clock is read, so even a zero timeout gives it one try.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace rc::test
