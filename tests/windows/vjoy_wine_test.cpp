// The Windows joystick under Wine: the real flyvane-relay.exe feeding our
// fake vJoyInterface.dll (tests/windows/fake_vjoy.cpp), found through the
// registry value vJoy's installer writes, here written into the Windows
// tests' own prefix. Run after tools/build-windows, with WINEPREFIX naming
// that prefix (tools/test); label "windows". The registry value is the
// prefix's, so these tests take it one at a time.

#include "app/core/joystick.hpp"
#include "app/platform/vjoy.hpp"
#include "tests/support/test_client.hpp"
#include "tests/windows/wine_vjoy.hpp"
#include "server/protocol.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace rc::test;
using namespace rc::test::wine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using State = rc::app::JoystickStatus::State;

namespace {

std::string line(State state, const std::string& node = {}, const std::string& tool = {}) {
    rc::app::JoystickStatus status;
    status.state = state;
    status.node = node;
    status.tool = tool;
    return "Joystick virtual: " + rc::app::joystickStatusText(status, rc::app::JoystickSystem::vjoy);
}

std::string stateMessage(std::array<float, 8> axes, std::uint32_t buttons) {
    rc::server::ControlState s;
    s.axes = axes;
    rc::server::setButtonMask(s, buttons);
    return rc::server::encodeState(s);
}

class VJoyUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && fs::exists(fs::path(prefix) / ".flyvane-ready"))
            << "WINEPREFIX must name a prefix made by tests/support/wine_prefix.sh up";
        ASSERT_TRUE(fs::exists(kWindowsBuild / "fake-vjoy" / "vJoyInterface.dll"))
            << "FLYVANE_WINDOWS_BUILD must name the Windows build (tools/build-windows)";
        fs::remove_all(prefixProgramFilesVJoy());
    }
    void TearDown() override {
        wineReg({"delete", kKey, "/f"});
        fs::remove_all(prefixProgramFilesVJoy());
    }

    // The registry value vJoy's installer writes, with `value`.
    void install(const std::string& value) {
        ASSERT_TRUE(wineReg({"add", kKey, "/v", "DllX64Location", "/t", "REG_SZ", "/d", value, "/f"}));
    }
    void uninstall() { wineReg({"delete", kKey, "/f"}); }

    // Waits until the fake has recorded `n` reports.
    static bool waitUpdates(const FakeVJoy& fake, std::size_t n) {
        return eventually([&] { return fake.updates().size() >= n; }, 20s, 10ms);
    }
};

constexpr std::int32_t kMid = 16384;  // 0 on the device's 0...32767
constexpr std::int32_t kFailsafeThrottle = 4;  // eight steps inside, halved

}  // namespace

// A table of states, each as exactly its report: the radio's layout (roll,
// pitch, throttle, yaw on X, Y, Z, RX; phone axes 4...7 on RY, RZ, SL0,
// SL1), scaled to the range the DLL reports, buttons in lButtons; every other
// byte zero, as many bytes as the version's struct. One UpdateVJD per changed
// state, none for an unchanged one, never SetAxis or SetBtn.
class VJoyReports : public VJoyUnderWine, public ::testing::WithParamInterface<const char*> {};

TEST_P(VJoyReports, EachStateIsOneExactReport) {
    const std::string version = GetParam();
    FakeVJoy fake;
    install(winPath(fake.folder));
    WineRelay relay;
    ASSERT_TRUE(relay.start(fake.env(version, ""))) << relay.process->stderrText();
    EXPECT_EQ(relay.joystickLine, line(State::on, "vJoy 1"));
    EXPECT_EQ(fake.lineAt(0), "load " + winPath(fake.folder / "vJoyInterface.dll"));
    EXPECT_NE(httpGet(relay.port, "/api/status").body.find(R"("joystick":true,"joystickState":"on")"), std::string::npos);

    const std::size_t size = version == "2.1.9" ? 108 : 124;
    ASSERT_TRUE(waitUpdates(fake, 1));
    const Update first = fake.updates().front();
    ASSERT_EQ(first.bytes.size(), size);
    const std::array<std::int32_t, 8> failsafe{kMid, kMid, kFailsafeThrottle, kMid, kMid, kMid, kMid, kMid};
    EXPECT_EQ(first.axes(), failsafe);
    EXPECT_EQ(first.buttons(), 0u);

    const struct {
        std::array<float, 8> phone;
        std::uint32_t buttons;
        std::array<std::int32_t, 8> device;  // X, Y, Z, RX, RY, RZ, SL0, SL1
    } cases[] = {
        {{0.5f, 0, 0, 0, 0, 0, 0, 0}, 1u, {kMid, kMid, kMid, 24576, kMid, kMid, kMid, kMid}},
        {{0, 1, 0, 0, 0, 0, 0, 0}, 0u, {kMid, kMid, 0, kMid, kMid, kMid, kMid, kMid}},  // throttle down
        {{0, -1, 1, -1, 0, 0, 0, 0}, 0x80000000u, {32767, 32767, 32767, kMid, kMid, kMid, kMid, kMid}},
        {{-1, 0, -0.5f, 0.5f, 1, -1, 0.5f, -0.5f}, 0x00010005u, {8192, 8192, kMid, 0, 32767, 0, 24576, 8192}},
        {{0, 0, 0, 0, 0, 0, 0, 0.25f}, 0xffffffffu, {kMid, kMid, kMid, kMid, kMid, kMid, kMid, 20480}},
    };
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    std::size_t expected = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(controller->send(stateMessage(c.phone, c.buttons)));
        ++expected;
        ASSERT_TRUE(waitUpdates(fake, expected)) << "report " << expected;
        const Update u = fake.updates().back();
        ASSERT_EQ(u.bytes.size(), size);
        EXPECT_TRUE(u.ok);
        EXPECT_EQ(u.axes(), c.device) << "report " << expected;
        EXPECT_EQ(u.buttons(), c.buttons) << "report " << expected;
        for (std::size_t offset = 0; offset < size; ++offset) {
            if ((offset >= 16 && offset < 48) || (offset >= 76 && offset < 80)) {
                continue;
            }
            EXPECT_EQ(u.bytes[offset], 0) << "offset " << offset;
        }
        // The same state again sends nothing: the next report is the next
        // case's, or the one below.
        ASSERT_TRUE(controller->send(stateMessage(c.phone, c.buttons)));
    }
    // A state that changes one button: one report, the sticks as they were.
    const auto& last = cases[std::size(cases) - 1];
    ASSERT_TRUE(controller->send(stateMessage(last.phone, 0xfffffffeu)));
    ASSERT_TRUE(waitUpdates(fake, expected + 1));
    EXPECT_EQ(fake.updates().size(), expected + 1);
    EXPECT_EQ(fake.updates().back().buttons(), 0xfffffffeu);
    EXPECT_EQ(fake.updates().back().axes(), last.device);
    EXPECT_EQ(fake.count("SetAxis"), 0u);
    EXPECT_EQ(fake.count("SetBtn"), 0u);
    EXPECT_EQ(fake.count("AcquireVJD"), 1u);

    EXPECT_EQ(relay.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, VJoyReports, ::testing::Values("2.1.9", "2.2.2"));

// The failsafe after 800 ms of silence, after the controller closes, and as
// the relay ends (Ctrl+C), then RelinquishVJD and nothing after it.
TEST_F(VJoyUnderWine, FailsafeOnEveryEndThenRelinquish) {
    FakeVJoy fake;
    install(winPath(fake.folder));
    WineRelay relay;
    ASSERT_TRUE(relay.start(fake.env("2.2.2", "")));
    ASSERT_TRUE(waitUpdates(fake, 1));
    const std::array<std::int32_t, 8> failsafe{kMid, kMid, kFailsafeThrottle, kMid, kMid, kMid, kMid, kMid};
    const std::array<float, 8> moved{0.5f, -0.5f, 0.25f, 0, 0, 0, 0, 0};

    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(stateMessage(moved, 3)));
    ASSERT_TRUE(waitUpdates(fake, 2));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_NE(fake.updates().back().axes(), failsafe);
    // Silence: presence ends after 800 ms.
    ASSERT_TRUE(waitUpdates(fake, 3));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 700ms);
    EXPECT_EQ(fake.updates().back().axes(), failsafe);
    EXPECT_EQ(fake.updates().back().buttons(), 0u);

    // The controller closes.
    ASSERT_TRUE(controller->send(stateMessage(moved, 3)));
    ASSERT_TRUE(waitUpdates(fake, 4));
    controller->close();
    ASSERT_TRUE(waitUpdates(fake, 5));
    EXPECT_EQ(fake.updates().back().axes(), failsafe);

    // The relay ends with the sticks held.
    controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(stateMessage(moved, 5)));
    ASSERT_TRUE(waitUpdates(fake, 6));
    EXPECT_EQ(relay.stop(), 0);
    const std::vector<std::string> lines = fake.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(fake.updates().back().axes(), failsafe);
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("UpdateVJD 1 ")) << lines[lines.size() - 3];
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("RelinquishVJD 1 t=")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "unload");
    // The failsafe stays a moment, for readers at their frame rate, before
    // the device is let go.
    EXPECT_GE(fake.relinquishedAt() - fake.updates().back().micros,
              std::chrono::microseconds(rc::app::kJoystickFailsafeHold).count());
}

// Every reason has its line, with its fix; the relay serves all the same.
TEST_F(VJoyUnderWine, EveryReasonSaysWhatToDo) {
    FakeVJoy fake;
    const std::string tool = winPath(fake.folder / "vJoyConfig.exe");
    const struct {
        const char* fail;
        std::string expected;
        std::string status;  // in /api/status
    } cases[] = {
        {"off", line(State::driverOff), R"("joystick":false,"joystickState":"driverOff")"},
        {"nodevice", line(State::noDevice, {}, tool), R"("joystick":false,"joystickState":"noDevice")"},
        {"buttons8", line(State::noDevice, {}, tool), R"("joystick":false,"joystickState":"noDevice")"},
        {"noaxis", line(State::noDevice, {}, tool), R"("joystick":false,"joystickState":"noDevice")"},
        {"busy", line(State::busy, "vJoy 1"), R"("joystick":false,"joystickState":"busy")"},
    };
    install(winPath(fake.folder) + "\\");
    for (const auto& c : cases) {
        WineRelay relay;
        ASSERT_TRUE(relay.start(fake.env("2.2.2", c.fail))) << c.fail;
        EXPECT_EQ(relay.joystickLine, c.expected) << c.fail;
        EXPECT_EQ(httpGet(relay.port, "/api/ping").status, 200u) << c.fail;
        const std::string status = httpGet(relay.port, "/api/status").body;
        EXPECT_NE(status.find(c.status), std::string::npos) << c.fail << ": " << status;
        EXPECT_EQ(relay.stop(), 0) << c.fail;
    }
    EXPECT_EQ(fake.count("UpdateVJD"), 0u);
    // The command names the real tool, quoted for its space.
    EXPECT_NE(line(State::noDevice, {}, tool).find("\"" + tool + "\" 1 -f -a x y z rx ry rz sl0 sl1 -b 32"),
              std::string::npos);

    // DLL and driver of different versions: on, and the line says so.
    {
        WineRelay relay;
        ASSERT_TRUE(relay.start(fake.env("2.2.2", "mismatch")));
        rc::app::JoystickStatus status{State::on, "vJoy 1", 0, tool, true};
        EXPECT_EQ(relay.joystickLine, "Joystick virtual: " + rc::app::joystickStatusText(status, rc::app::JoystickSystem::vjoy));
        EXPECT_EQ(relay.stop(), 0);
    }
    // Not installed: no value, nothing in Program Files.
    uninstall();
    {
        WineRelay relay;
        ASSERT_TRUE(relay.start(fake.env("2.2.2", "")));
        EXPECT_EQ(relay.joystickLine, line(State::notInstalled));
        EXPECT_NE(httpGet(relay.port, "/api/status").body.find(R"("joystickState":"notInstalled")"), std::string::npos);
        EXPECT_EQ(relay.stop(), 0);
    }
}

// UpdateVJD failing mid-run: the line says so, the joystick stays on, and
// when the device is back (free again) it is taken and fed again.
TEST_F(VJoyUnderWine, ADeviceThatGoesAwayComesBack) {
    FakeVJoy fake;
    install(winPath(fake.folder));
    WineRelay relay;
    ASSERT_TRUE(relay.start(fake.env("2.2.2", "lose:3:3")));
    ASSERT_TRUE(waitUpdates(fake, 1));
    auto controller = WebSocketClient::connect(relay.port, "/ws/controller");
    ASSERT_TRUE(controller);
    float x = 0.1f;
    const auto send = [&] { return controller->send(stateMessage({x += 0.01f, 0, 0, 0, 0, 0, 0, 0}, 1)); };
    // A state every 50 ms; the relay's joystick lines as they come.
    std::vector<std::string> seen;
    const auto until = [&](const std::string& expected) {
        for (int i = 0; i < 200; ++i) {
            if (!send()) {
                return false;
            }
            while (auto l = relay.next(50ms)) {
                if (l->starts_with("Joystick virtual: ")) {
                    seen.push_back(*l);
                }
            }
            if (!seen.empty() && seen.back() == expected) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(until(line(State::lost, "vJoy 1")));
    // The switch stays on; the state beside it tells the loss.
    std::string status = httpGet(relay.port, "/api/status").body;
    EXPECT_NE(status.find(R"("joystick":true,"joystickState":"lost")"), std::string::npos) << status;
    EXPECT_TRUE(until(line(State::on, "vJoy 1")));
    EXPECT_EQ(seen, (std::vector<std::string>{line(State::lost, "vJoy 1"), line(State::on, "vJoy 1")}));
    EXPECT_EQ(fake.count("AcquireVJD 1"), 2u);
    EXPECT_TRUE(fake.updates().back().ok);
    status = httpGet(relay.port, "/api/status").body;
    EXPECT_NE(status.find(R"("joystick":true,"joystickState":"on")"), std::string::npos) << status;
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(fake.lineAt(1, true).starts_with("RelinquishVJD 1 t="));
}

// A vJoyInterface.dll beside the program is never loaded: not when the
// registry names another, and not when vJoy is missing altogether. Nor is a
// copy of the DLL's own dependency planted there: the loader takes it from
// the DLL's folder.
TEST_F(VJoyUnderWine, APlantedDllOrDependencyIsNeverLoaded) {
    FakeVJoy fake;
    FakeVJoy planted;
    install(winPath(fake.folder));
    WineRelay relay;
    fs::copy_file(planted.folder / "vJoyInterface.dll", relay.dir.path() / "vJoyInterface.dll");
    fs::copy_file(planted.folder / kFakeHelper, relay.dir.path() / kFakeHelper);
    // Both write to the same log: a load names which one it was.
    EnvChanges env = fake.env("2.2.2", "");
    ASSERT_TRUE(relay.start(env));
    EXPECT_EQ(relay.joystickLine, line(State::on, "vJoy 1"));
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(fake.count("load "), 1u);
    EXPECT_EQ(fake.count("helper "), 1u);
    EXPECT_EQ(fake.lineAt(0), "load " + winPath(fake.folder / "vJoyInterface.dll"));
    EXPECT_EQ(fake.lineAt(1), "helper " + winPath(fake.folder / kFakeHelper));

    uninstall();
    fs::remove(fake.log);
    ASSERT_TRUE(relay.start(env));
    EXPECT_EQ(relay.joystickLine, line(State::notInstalled));
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(fake.count("load "), 0u) << readFile(fake.log);
    EXPECT_EQ(fake.count("helper "), 0u) << readFile(fake.log);
}

// No value in the registry: the DLL in %ProgramFiles%\vJoy\x64.
TEST_F(VJoyUnderWine, ProgramFilesIsTheFallback) {
    FakeVJoy fake;
    uninstall();
    const fs::path x64 = prefixProgramFilesVJoy() / "x64";
    fs::create_directories(x64);
    fs::copy_file(fake.folder / "vJoyInterface.dll", x64 / "vJoyInterface.dll");
    fs::copy_file(fake.folder / kFakeHelper, x64 / kFakeHelper);
    WineRelay relay;
    ASSERT_TRUE(relay.start(fake.env("2.1.9", "")));
    EXPECT_EQ(relay.joystickLine, line(State::on, "vJoy 1"));
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(fake.lineAt(0), "load C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll");
}

// The portable zip's relay runs where no vJoy is, and says so.
TEST_F(VJoyUnderWine, ThePortableZipRunsWithoutVJoy) {
    uninstall();
    TempDir unpacked;
    ASSERT_EQ(run({"unzip", "-q", (kWindowsBuild / "flyvane-windows.zip").string(), "-d", unpacked.path().string()},
                  environmentWith(), 60s)
                  .exitCode,
              0);
    // Its LEIA-ME says how to get vJoy and set its device up.
    const std::string readme = readFile(unpacked.path() / "LEIA-ME.txt");
    EXPECT_NE(readme.find("vJoy 2.2.2.0"), std::string::npos);
    EXPECT_NE(readme.find("vJoyConfig.exe\" 1 -f -a x y z rx ry rz sl0 sl1 -b 32\r\n"), std::string::npos);
    // What the firewall must let through, and the licences of what the
    // programs carry.
    for (const char* words : {"Firewall do Windows", "TCP e UDP", "flyvane-relay.exe em redes privadas"}) {
        EXPECT_NE(readme.find(words), std::string::npos) << words;
    }
    const std::string licences = readFile(unpacked.path() / "copyright.txt");
    for (const char* part : {"Files: openssl/*\r\n", "License: Apache-2.0\r\n", "Files: usrsctp/*\r\n",
                             "License: BSD-3-clause\r\n", "TERMS AND CONDITIONS FOR USE, REPRODUCTION"}) {
        EXPECT_NE(licences.find(part), std::string::npos) << part;
    }
    WineRelay relay(unpacked.path() / "flyvane-relay.exe");
    ASSERT_TRUE(relay.start({}));
    EXPECT_EQ(relay.joystickLine, line(State::notInstalled));
    EXPECT_EQ(httpGet(relay.port, "/api/ping").status, 200u);
    EXPECT_EQ(relay.stop(), 0);
}
