#pragma once
// A connection as the hub sees it (a game, or a controller the hub never
// writes to): keeps every text it is sent, in order. Any thread.

#include "server/control_hub.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rc::test {

class FakeConnection final : public server::Connection {
public:
    void sendText(server::SharedText text) override {
        std::lock_guard guard(mutex);
        texts.emplace_back(text.payload());
    }

    std::vector<std::string> received() {
        std::lock_guard guard(mutex);
        return texts;
    }

    // What arrived since the last take.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex);
        return std::vector<std::string>(texts.begin() + static_cast<long>(std::exchange(taken, texts.size())),
                                        texts.end());
    }

    std::size_t count() {
        std::lock_guard guard(mutex);
        return texts.size();
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
    std::size_t taken = 0;
};

using FakeGame = FakeConnection;

}  // namespace rc::test
