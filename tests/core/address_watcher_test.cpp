/*
 * Runs an AddressWatcher, which reads in the background, against a list of addresses that the test
 * replaces while it works. A change reaches the test by two routes, the callback and takeChange(),
 * and the first test checks that both report it once. The second checks that destroying the
 * watcher ends a long wait. Results are awaited by polling, so a slow machine only makes the tests
 * take longer.
 */
#include "app/core/address_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace rc::app;
using namespace std::chrono_literals;
using Addresses = AddressWatcher::Addresses;

namespace {

// A network whose addresses the test changes while the watcher reads it.
struct FakeNetwork {
    std::mutex lock;
    Addresses now;
    // Counted before the mutex is taken, so a test can poll it without holding up a read; a
    // counted read may still be copying the list.
    std::atomic<int> reads{0};
    Addresses read() {
        ++reads;
        std::lock_guard guard(lock);
        return now;
    }
    void set(Addresses a) {
        std::lock_guard guard(lock);
        now = std::move(a);
    }
};

template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(AddressWatcher, ReportsTheFirstReadAndEachChangeOnce) {
    FakeNetwork network;
    network.set({{"127.0.0.2", "lo2"}});
    std::atomic<int> changes{0};
    std::mutex heardLock;
    Addresses heard;
    // Declared after the variables its lambdas capture, so it is destroyed before them.
    AddressWatcher watcher(
        [&](const Addresses& a) {
            std::lock_guard guard(heardLock);
            heard = a;
            // Raised after heard is stored, under the same lock: a test that sees the new count
            // finds the matching list.
            ++changes;
        },
        10ms, [&] { return network.read(); });

    std::optional<Addresses> taken;
    ASSERT_TRUE(eventually([&] { return (taken = watcher.takeChange()).has_value(); }));
    EXPECT_EQ(*taken, (Addresses{{"127.0.0.2", "lo2"}}));
    EXPECT_EQ(changes.load(), 1);

    // Several reads of the same addresses: nothing new.
    const int reads = network.reads.load();
    ASSERT_TRUE(eventually([&] { return network.reads.load() >= reads + 3; }));
    EXPECT_FALSE(watcher.takeChange().has_value());
    EXPECT_EQ(changes.load(), 1);

    // Wi-Fi joined: the new list, once.
    const Addresses joined{{"192.168.0.12", "wlan0"}, {"127.0.0.2", "lo2"}};
    network.set(joined);
    ASSERT_TRUE(eventually([&] { return changes.load() == 2; }));
    EXPECT_EQ(watcher.takeChange(), joined);
    EXPECT_FALSE(watcher.takeChange().has_value());
    {
        std::lock_guard guard(heardLock);
        EXPECT_EQ(heard, joined);
    }

    // The same address on another adapter is a change too (the name shows).
    network.set({{"192.168.0.12", "eth0"}, {"127.0.0.2", "lo2"}});
    ASSERT_TRUE(eventually([&] { return changes.load() == 3; }));
    EXPECT_EQ(watcher.takeChange()->front().adapter, "eth0");
}

TEST(AddressWatcher, StopsPromptlyInTheMiddleOfALongInterval) {
    FakeNetwork network;
    const auto start = std::chrono::steady_clock::now();
    {
        // An hour's interval leaves room for the first read alone, so the wait is under way when
        // the scope ends.
        AddressWatcher watcher({}, 1h, [&] { return network.read(); });
        ASSERT_TRUE(eventually([&] { return network.reads.load() == 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(network.reads.load(), 1);
}
