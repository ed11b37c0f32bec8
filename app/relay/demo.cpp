#include "app/relay/demo.hpp"

#include <cmath>
#include <numbers>

namespace rc::app {

namespace {

double wave(double t, double period) { return std::sin(2.0 * std::numbers::pi * t / period); }

// Which step of a cycle of `count` steps of `seconds` each `t` falls in.
int stepOf(double t, double seconds, int count) {
    return static_cast<int>(std::fmod(std::floor(t / seconds), count));
}

}  // namespace

server::ControlState demoState(std::chrono::duration<double> elapsed) {
    const double t = std::fmod(elapsed.count(), std::chrono::duration<double>(kDemoCycle).count());
    server::ControlState s;
    // Left stick: the throttle eases from idle to full and back every 8 s;
    // yaw sways within what is left of the round gate.
    const double throttle = std::cos(2.0 * std::numbers::pi * t / 8.0);
    s.axes[1] = static_cast<float>(throttle);
    s.axes[0] = static_cast<float>(0.8 * wave(t, 5.0) * std::sqrt(1.0 - throttle * throttle));
    // Right stick: a figure eight every 6 s.
    s.axes[2] = static_cast<float>(0.8 * wave(t, 6.0));
    s.axes[3] = static_cast<float>(0.4 * wave(t, 3.0));

    // L1, R1, A, B, REINICIAR: one a second, held for half of it.
    const double inSecond = t - std::floor(t);
    if (inSecond < 0.5) {
        s.buttons[static_cast<std::size_t>(stepOf(t, 1.0, 5))] = true;
    }
    s.buttons[static_cast<std::size_t>(5 + stepOf(t, 3.0, 4))] = true;         // ACRO, ANGLE, HORIZON, TURTLE
    s.buttons[static_cast<std::size_t>(9 + (1 + stepOf(t, 4.0, 3)) % 3)] = true;  // NORMAL, NENHUM, RACING
    s.buttons[12] = stepOf(t, 6.0, 2) == 1;                                      // GPS
    return s;
}

DemoDriver::DemoDriver(server::ControlHub& h, const server::HubStats& s) : hub(h), stats(s) {}

DemoDriver::~DemoDriver() { stop(); }

void DemoDriver::step(server::Clock::time_point now) {
    std::lock_guard guard(mutex);
    const int real = stats.controllers.load() - (registered ? 1 : 0);
    if (real > 0) {
        // A phone is here: it drives. The demo steps aside the way one driver
        // hands over to another, so presence stays on and the phone's first
        // state is the next one games hear. Once someone else's state went
        // through, the demo's place is no longer the driver's and can close
        // without a presence change.
        if (registered && !yielded) {
            hub.onControllerYield(&link);
            yielded = true;
            packetsAtYield = stats.packets.load();
        } else if (registered && stats.packets.load() != packetsAtYield) {
            hub.onControllerClose(&link);
            registered = false;
            yielded = false;
        }
        sawReal = true;
        lastReal = now;
        return;
    }
    if (sawReal && now - lastReal < kResumeDelay) {
        return;
    }
    if (!started) {
        started = true;
        origin = now;
    }
    if (!registered) {
        hub.onControllerOpen(&link);
        registered = true;
    }
    yielded = false;  // sending takes the driver's place back
    hub.onControllerMessageAt(&link, server::encodeState(demoState(now - origin)), now);
}

bool DemoDriver::driving() const {
    std::lock_guard guard(mutex);
    return registered && !yielded;
}

void DemoDriver::start() {
    if (!worker.joinable()) {
        worker = std::jthread([this](std::stop_token token) { run(token); });
    }
}

void DemoDriver::run(std::stop_token token) {
    auto next = server::Clock::now();
    std::mutex sleepMutex;
    while (!token.stop_requested()) {
        const auto now = server::Clock::now();
        step(now);
        next += kInterval;
        if (next < now) {
            next = now + kInterval;  // late: skip the missed ticks, never burst
        }
        std::unique_lock lock(sleepMutex);
        sleeper.wait_until(lock, token, next, [] { return false; });
    }
}

void DemoDriver::release() {
    std::lock_guard guard(mutex);
    if (registered) {
        hub.onControllerClose(&link);
        registered = false;
        yielded = false;
    }
}

void DemoDriver::stop() {
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
        worker = std::jthread();
    }
    release();
}

}  // namespace rc::app
