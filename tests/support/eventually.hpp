#pragma once
// The one polling helper of the tests: on a busy machine nothing may be
// assumed to have happened after a fixed sleep.

#include <chrono>
#include <thread>

namespace rc::test {

using namespace std::chrono_literals;

// Polls until the condition holds or the timeout passes.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 3s, std::chrono::milliseconds step = 5ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace rc::test
