// The Windows joystick's latency under Wine against the fake vJoy DLL:
// flyvane-relay.exe --joystick, one game on /ws/game and one controller
// sending N states (default 1,000) at 120 Hz, each different. For each state
// the time from the controller's send to the fake's UpdateVJD (stamped in
// the DLL, wall clock, the same clock as here) and to the game's receipt
// (stamped on a thread that does nothing else); p50 and p99 of both, and
// the driver calls per state (every call the fake recorded while the states
// ran, over their number).
//
//   WINEPREFIX=build/windows/wine-prefix flyvane_vjoy_bench [--states N]
//
// The registry value it writes into the prefix is removed at the end.

#include "server/protocol.hpp"
#include "tests/support/test_client.hpp"
#include "tests/windows/wine_vjoy.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace rc::test;
using namespace rc::test::wine;

namespace {

long long wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<long long> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : static_cast<double>(v[static_cast<std::size_t>(p * (v.size() - 1))]);
}

std::string state(std::size_t i) {
    rc::server::ControlState s;
    s.axes[0] = -0.9f + 1.8f * static_cast<float>(i % 1000) / 1000.0f;
    s.axes[2] = (i % 2) ? 0.25f : -0.25f;
    rc::server::setButtonMask(s, 1u);
    return rc::server::encodeState(s);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--states") {
            count = std::stoul(argv[i + 1]);
        }
    }
    if (!std::getenv("WINEPREFIX")) {
        std::fprintf(stderr, "WINEPREFIX must name the Windows tests' prefix\n");
        return 2;
    }
    FakeVJoy fake;
    if (!wineReg({"add", kKey, "/v", "DllX64Location", "/t", "REG_SZ", "/d", winPath(fake.folder), "/f"})) {
        std::fprintf(stderr, "cannot write the registry value\n");
        return 1;
    }
    WineRelay relay;
    if (!relay.start(fake.env("2.2.2", ""))) {
        std::fprintf(stderr, "the relay did not start: %s\n", relay.process->stderrText().c_str());
        return 1;
    }
    std::printf("%s\n", relay.joystickLine.c_str());
    auto game = WebSocketClient::connect(relay.port, "/ws/game");
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    if (!game || !controller) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    // Presence and one state first, so the hub is warm; then the log is
    // read from its end.
    controller->send(state(count + 1));
    eventually([&] { return fake.updates().size() >= 2; }, 20s, 10ms);
    while (game->next(300ms)) {
    }
    const std::size_t linesBefore = fake.lines().size();
    const std::size_t updatesBefore = fake.updates().size();

    std::vector<long long> sent(count);
    std::vector<long long> received;
    received.reserve(count);
    std::thread reader([&] {
        while (received.size() < count) {
            auto m = game->next(5s);
            if (!m) {
                break;
            }
            if (m->text.find("\"axes\"") != std::string::npos) {
                received.push_back(wallMicros());
            }
        }
    });
    const auto period = std::chrono::microseconds(8333);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        sent[i] = wallMicros();
        controller->send(state(i));
        next += period;
    }
    reader.join();
    eventually([&] { return fake.updates().size() >= updatesBefore + count; }, 20s, 10ms);
    const std::vector<Update> updates = fake.updates();
    const std::vector<std::string> lines = fake.lines();
    const std::size_t calls = lines.size() - linesBefore;

    std::vector<long long> toJoystick;
    std::vector<long long> toGame;
    for (std::size_t i = 0; i < count; ++i) {
        if (updatesBefore + i < updates.size()) {
            toJoystick.push_back(updates[updatesBefore + i].micros - sent[i]);
        }
        if (i < received.size()) {
            toGame.push_back(received[i] - sent[i]);
        }
    }
    std::printf("states %zu, reports %zu, games' states %zu\n", count, toJoystick.size(), toGame.size());
    std::printf("to UpdateVJD: p50 %.0f us, p99 %.0f us\n", percentile(toJoystick, 0.5), percentile(toJoystick, 0.99));
    std::printf("to the game:  p50 %.0f us, p99 %.0f us\n", percentile(toGame, 0.5), percentile(toGame, 0.99));
    std::vector<std::size_t> slow;
    for (std::size_t i = 0; i < toJoystick.size(); ++i) {
        if (toJoystick[i] > 10000) {
            slow.push_back(i);
        }
    }
    std::printf("states over 10 ms to UpdateVJD: %zu", slow.size());
    for (std::size_t i = 0; i < slow.size() && i < 20; ++i) {
        std::printf("%s#%zu", i ? ", " : " (", slow[i]);
    }
    std::printf("%s\n", slow.empty() ? "" : ")");
    std::printf("driver calls per state: %.3f\n", static_cast<double>(calls) / static_cast<double>(count));
    relay.stop();
    wineReg({"delete", kKey, "/f"});
    return toJoystick.size() == count && toGame.size() == count ? 0 : 1;
}
