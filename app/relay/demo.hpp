#pragma once
// --demo: a simulated controller. Its state is a pure function of time; the
// driver feeds it to the hub at 120 Hz, through the same path a phone's
// messages take, whenever no real controller is connected, and hands over to
// a phone the way one driver hands over to another.

#include "server/control_hub.hpp"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace rc::app {

// Every figure of the demo repeats after this long.
inline constexpr std::chrono::seconds kDemoCycle{120};

// The left stick sways while the throttle (axis 1) ramps between idle (+1)
// and full (-1); the right stick traces a figure eight. L1, R1, A, B and
// REINICIAR are pressed in turn, half a second each; the flight mode steps
// every 3 s, the HUD every 4 s and GPS toggles every 6 s, one bit per group
// as on the page. Axes 4 to 7 stay 0.
server::ControlState demoState(std::chrono::duration<double> elapsed);

class DemoDriver {
public:
    static constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 120);
    static constexpr auto kResumeDelay = std::chrono::seconds(2);

    DemoDriver(server::ControlHub& hub, const server::HubStats& stats);
    ~DemoDriver();  // stop
    DemoDriver(const DemoDriver&) = delete;
    DemoDriver& operator=(const DemoDriver&) = delete;

    // One tick at `now`: yields to real controllers, or sends one state.
    // The thread calls it; tests may call it with explicit times instead.
    void step(server::Clock::time_point now);

    void start();  // the 120 Hz thread
    void stop();   // joins it and lets go of the hub: presence goes off

    bool driving() const;

private:
    // The demo's own place among the hub's controllers; the hub never
    // sends to controllers.
    struct Link final : server::Connection {
        void sendText(server::SharedText) override {}
    };

    void run(std::stop_token token);
    void release();

    server::ControlHub& hub;
    const server::HubStats& stats;
    Link link;
    mutable std::mutex mutex;  // guards the members below
    bool registered = false;
    bool yielded = false;  // gave way to a phone, still in the hub's set
    std::uint64_t packetsAtYield = 0;  // the hub's count when it gave way
    bool started = false;
    server::Clock::time_point origin{};
    bool sawReal = false;
    server::Clock::time_point lastReal{};
    std::condition_variable_any sleeper;
    std::jthread worker;
};

}  // namespace rc::app
