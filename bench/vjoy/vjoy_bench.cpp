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
//   flyvane_vjoy_bench --native build/release/bin/flyvane-relay [--states N]
//
// --native: the game's figures alone, against the native relay (no Wine, no
// joystick), to tell what Wine adds.
//
// The registry value it writes into the prefix is removed at the end.

#include "server/protocol.hpp"
#include "tests/support/percentile.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/websocket_stream.hpp"
#include "tests/windows/wine_vjoy.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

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

std::string state(std::size_t i) {
    rc::server::ControlState s;
    s.axes[0] = -0.9f + 1.8f * static_cast<float>(i % 1000) / 1000.0f;
    s.axes[2] = (i % 2) ? 0.25f : -0.25f;
    rc::server::setButtonMask(s, 1u);
    return rc::server::encodeState(s);
}

// The controller: a blocking stream written from the sending thread, which
// never reads, as bench/relay's.
struct Controller {
    explicit Controller(std::uint16_t port) : ws(io) {
        connectBlocking(ws, port, "/ws/controller");
        ws.text(true);
    }
    void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }

    boost::asio::io_context io;
    WebSocketStream ws;
};

// Sends `count` states at 120 Hz; the send times, and the game's receipt
// times (on a thread that does nothing else).
struct Run {
    std::vector<long long> sent;
    std::vector<long long> received;
};
Run sendStates(Controller& controller, WebSocketClient& game, std::size_t count) {
    Run run;
    run.sent.resize(count);
    run.received.reserve(count);
    std::thread reader([&] {
        while (run.received.size() < count) {
            auto m = game.next(5s);
            if (!m) {
                break;
            }
            if (m->text.find("\"axes\"") != std::string::npos) {
                run.received.push_back(wallMicros());
            }
        }
    });
    const auto period = std::chrono::microseconds(8333);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        run.sent[i] = wallMicros();
        controller.send(state(i));
        next += period;
    }
    reader.join();
    return run;
}

int nativeGame(const std::string& program, std::size_t count) {
    const std::uint16_t port = freePort();
    Process relay({program, "--bind", "127.0.0.1", "--port", std::to_string(port), "--pairing", "off"},
                  environmentWith(), Output::pipe(), Output::pipe());
    if (!eventually([&] { return canConnect(port); }, 20s, 20ms)) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    auto game = WebSocketClient::connect(port, "/ws/game");
    if (!game) {
        return 1;
    }
    auto controller = std::make_unique<Controller>(port);
    controller->send(state(count + 1));
    while (game->next(300ms)) {
    }
    const Run run = sendStates(*controller, *game, count);
    std::vector<long long> toGame;
    for (std::size_t i = 0; i < run.received.size(); ++i) {
        toGame.push_back(run.received[i] - run.sent[i]);
    }
    std::printf("native relay, to the game: p50 %.0f us, p99 %.0f us (%zu of %zu states)\n",
                percentile(toGame, 0.5), percentile(toGame, 0.99), toGame.size(), count);
    relay.signal(SIGTERM);
    relay.waitExit(10s);
    return toGame.size() == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 1000;
    std::string native;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--states") {
            count = std::stoul(argv[i + 1]);
        } else if (std::string(argv[i]) == "--native") {
            native = argv[i + 1];
        }
    }
    if (!native.empty()) {
        return nativeGame(native, count);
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
    if (!game) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    auto controller = std::make_unique<Controller>(relay.port);
    // Presence and one state first, so the hub is warm; then the log is
    // read from its end.
    controller->send(state(count + 1));
    eventually([&] { return fake.updates().size() >= 2; }, 20s, 10ms);
    while (game->next(300ms)) {
    }
    const std::size_t linesBefore = fake.lines().size();
    const std::size_t updatesBefore = fake.updates().size();

    const Run run = sendStates(*controller, *game, count);
    const std::vector<long long>& sent = run.sent;
    const std::vector<long long>& received = run.received;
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
