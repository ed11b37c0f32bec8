// The real `flyvane` program under a private Xvfb server (Mesa's software
// OpenGL) with openbox as window manager. Every test runs its own copy of the
// executable from a temp directory, since the settings file lives beside it.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = "Hoverix Flyvane";
const std::string kSecondCopyMessage = "O Flyvane já está em execução.\n";
constexpr auto kStartTimeout = 30s;  // software GL on a busy machine
constexpr auto kExitTimeout = 15s;

std::string settingsText(const std::string& bindAddress, std::uint16_t port) {
    return "# Flyvane Server configuration. Edited by the desktop app only.\n"
           "bind_address=" + bindAddress + "\nport=" + std::to_string(port) + "\n";
}

// Pixel colours as the GUI writes them (float colour * 255, rounded).
struct Colour { unsigned char r, g, b; };
constexpr Colour kGreenPx{77, 209, 115};
constexpr Colour kRedPx{230, 84, 84};
constexpr Colour kAmberPx{242, 184, 64};
constexpr Colour kQrDarkPx{16, 19, 24};
// One status dot covers about 40 pixels of its exact colour; three green
// dots (server, controller, game) clear this, one alone does not.
constexpr long kThreeDots = 100;

long count(const RgbImage& image, Colour c) { return image.count(c.r, c.g, c.b); }

// A copy of the program in its own directory with a settings file.
struct Install {
    TempDir dir;
    fs::path exe;
    fs::path settings;

    explicit Install(const std::string& settingsContent) {
        exe = dir.path() / "flyvane";
        settings = dir.path() / "flyvane-server.conf";
        fs::copy_file(FLYVANE_EXE, exe, fs::copy_options::overwrite_existing);
        if (!settingsContent.empty()) {
            writeFile(settings, settingsContent);
        }
    }

    std::unique_ptr<Process> start(const std::vector<std::string>& env) const {
        return std::make_unique<Process>(std::vector<std::string>{exe.string()}, env, dir.path() / "stdout.log",
                                         dir.path() / "stderr.log");
    }

    std::string stderrText() const { return readFile(dir.path() / "stderr.log"); }
};

fs::path screenshotPath(const std::string& name) {
    const fs::path dir = FLYVANE_SCREENSHOT_DIR;
    fs::create_directories(dir);
    return dir / name;
}

// Takes screenshots until one satisfies `wanted`; the last one stays on disk.
RgbImage screenshotUntil(const XSession& x, unsigned long window, const fs::path& file,
                         const std::function<bool(const RgbImage&)>& wanted) {
    RgbImage image;
    waitFor(
        [&] {
            image = x.saveScreenshot(window, file) ? loadRgb(file) : RgbImage{};
            return image.width > 0 && wanted(image);
        },
        15s, 100ms);
    return image;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        // Every copy of one user shares the single-instance lock.
        ASSERT_FALSE(instanceLockHeld())
            << "a Flyvane copy of this user is already running; close it to run the window tests";
        ASSERT_TRUE(fs::exists(FLYVANE_EXE)) << FLYVANE_EXE;
    }

    void startX() {
        x = std::make_unique<XSession>();
        ASSERT_TRUE(x->ok()) << "Xvfb with openbox did not come up";
    }

    // Starts the program and waits for its window; returns the window id.
    unsigned long startAndWaitForWindow(const Install& install, std::unique_ptr<Process>& process) {
        process = install.start(x->env());
        unsigned long window = 0;
        const bool mapped = waitFor(
            [&] {
                window = x->findWindow(kTitle);
                return (window != 0 && x->windowState(window) == "Normal") || !process->running();
            },
            kStartTimeout);
        EXPECT_TRUE(mapped && process->running()) << "no window; stderr: " << install.stderrText();
        return process->running() ? window : 0;
    }

    std::unique_ptr<XSession> x;
};

// ---- start-up, window, server ---------------------------------------------------

TEST_F(Desktop, StartsWithItsWindowServesPingAndShowsConnectedClients) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);

    // The window: title, client size, mapped, and the five icons.
    const std::string info = x->x({"xwininfo", "-id", std::to_string(window)}).out;
    EXPECT_NE(info.find("\"Hoverix Flyvane\""), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 880"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 500"), std::string::npos) << info;
    EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
    const std::string icons = x->x({"xprop", "-id", std::to_string(window), "_NET_WM_ICON"}).out;
    for (int size : {16, 32, 48, 64, 128}) {
        const std::string entry = "Icon (" + std::to_string(size) + " x " + std::to_string(size) + ")";
        EXPECT_NE(icons.find(entry), std::string::npos) << entry;
    }

    // The server on the preferred port.
    HttpResult ping;
    ASSERT_TRUE(waitFor([&] { return (ping = httpGet(port, "/api/ping")).status == 200; }, 10s));
    EXPECT_NE(ping.body.find("flyvane-direct-connect"), std::string::npos) << ping.body;

    // A game and a controller; the controller keeps sending so that presence
    // stays on while the screenshot is taken.
    WebSocketClient game;
    ASSERT_TRUE(game.connect(port, "/ws/game"));
    WebSocketClient controller;
    ASSERT_TRUE(controller.connect(port, "/ws/controller"));
    const std::string state =
        R"({"type":"state","axes":[0.5000,-0.7500,1.0000,-1.0000,0.2500,0.0000,0.0000,0.9000],"buttons":2147483667})";
    std::atomic<bool> stopSending{false};
    std::thread sender([&] {
        while (!stopSending.load()) {
            controller.sendText(state);
            std::this_thread::sleep_for(50ms);
        }
    });
    bool presence = false;
    waitFor(
        [&] {
            const auto message = game.receiveText(200ms);
            presence = presence || (message && message->find(R"("connected":true)") != std::string::npos);
            return presence;
        },
        10s, 1ms);
    EXPECT_TRUE(presence);

    // Up, with both clients: the three status dots green, the QR code, and
    // nothing red.
    const RgbImage top = screenshotUntil(*x, window, screenshotPath("dashboard-server-up.png"),
                                         [](const RgbImage& i) { return count(i, kGreenPx) >= kThreeDots; });
    EXPECT_EQ(top.width, 880);
    EXPECT_EQ(top.height, 500);
    EXPECT_GE(count(top, kGreenPx), kThreeDots);
    EXPECT_GT(count(top, kQrDarkPx), 5000);
    EXPECT_EQ(count(top, kRedPx), 0);

    // The diagnostics sit below the fold of the left column: scroll to them
    // with the wheel. Green axis bars and four green button cells.
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), "200", "300"});
    x->x({"xdotool", "click", "--repeat", "15", "--delay", "20", "5"});
    const RgbImage diagnostics =
        screenshotUntil(*x, window, screenshotPath("dashboard-server-up-diagnostics.png"),
                        [](const RgbImage& i) { return count(i, kGreenPx) > 1500; });
    EXPECT_GT(count(diagnostics, kGreenPx), 1500);
    stopSending = true;
    sender.join();

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

TEST_F(Desktop, ServerDownIsShownWithItsExplanation) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    // An address of no interface of this machine: every trial bind fails.
    Install install(settingsText("192.0.2.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);

    // Red dot and the red explanation; no QR code.
    const RgbImage shot = screenshotUntil(*x, window, screenshotPath("dashboard-server-down.png"),
                                          [](const RgbImage& i) { return count(i, kRedPx) > 200; });
    EXPECT_GT(count(shot, kRedPx), 200);
    EXPECT_EQ(count(shot, kQrDarkPx), 0);
    EXPECT_FALSE(canConnect(port));

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("192.0.2.1", port));
}

TEST_F(Desktop, PreferredPortTakenRunsOnTheNextAndKeepsThePreferredInTheFile) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    PortHolder holder(port);
    ASSERT_TRUE(holder.ok());
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);

    HttpResult ping;
    EXPECT_TRUE(waitFor([&] { return (ping = httpGet(port + 1, "/api/ping")).status == 200; }, 10s));
    EXPECT_NE(ping.body.find("flyvane-direct-connect"), std::string::npos);

    // The amber notice naming both ports.
    const RgbImage shot = screenshotUntil(*x, window, screenshotPath("dashboard-port-fallback.png"),
                                          [](const RgbImage& i) { return count(i, kAmberPx) > 200; });
    EXPECT_GT(count(shot, kAmberPx), 200);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));
}

TEST_F(Desktop, ApplyingANewPortSavesItAndRestartsTheServerThere) {
    startX();
    const std::uint16_t port = freePortPair();
    const std::uint16_t newPort = freePortPair();
    ASSERT_NE(port, 0);
    ASSERT_NE(newPort, 0);
    ASSERT_NE(port, newPort);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s));
    WebSocketClient game;
    ASSERT_TRUE(game.connect(port, "/ws/game"));

    // The port field and "Aplicar" sit at fixed places of the 880 x 500
    // layout (window coordinates): type the new port, then apply.
    const std::string id = std::to_string(window);
    x->x({"xdotool", "mousemove", "--window", id, "70", "240", "click", "1"});
    x->x({"xdotool", "key", "--delay", "30", "ctrl+a", "BackSpace"});
    x->x({"xdotool", "type", "--delay", "30", std::to_string(newPort)});
    x->x({"xdotool", "mousemove", "--window", id, "172", "240", "click", "1"});

    EXPECT_TRUE(waitFor([&] { return httpGet(newPort, "/api/ping").status == 200; }, 15s));
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", newPort));  // saved at once, before exit
    EXPECT_FALSE(canConnect(port));
    // The game's connection went with the old server.
    EXPECT_TRUE(waitFor([&] { return !game.receiveText(200ms) && game.closedByPeer(); }, 5s, 1ms));

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", newPort));
}

// ---- ending -----------------------------------------------------------------

struct Ending {
    const char* name;
    int signal;  // 0: the window's close action instead
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class DesktopEnding : public Desktop, public ::testing::WithParamInterface<Ending> {};

TEST_P(DesktopEnding, EndsWithExitZeroServerStoppedAndTheThreeLines) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    // Hand edits, comments and an unknown key are not kept.
    Install install("  # hand edit\nport = " + std::to_string(port) + "\nbind_address=127.0.0.1\ncolour=blue\n");
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s));

    if (GetParam().signal != 0) {
        flyvane->signal(GetParam().signal);
    } else {
        // openbox closes the focused window on Alt+F4, as a user would.
        ASSERT_TRUE(waitFor([&] { return x->activeWindow() == window; }, 10s));
        x->x({"xdotool", "key", "alt+F4"});
    }
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0) << install.stderrText();
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));
    EXPECT_FALSE(canConnect(port));
    EXPECT_EQ(install.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, DesktopEnding,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"WindowClose", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- single instance ----------------------------------------------------------

TEST_F(Desktop, SecondCopyExitsAndTheFirstWindowIsRestoredAndRaised) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install first(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(first, flyvane);
    ASSERT_NE(window, 0u);

    // Another window on top, then ours minimised.
    Process other({"xmessage", "-title", "Outra janela", "outra janela"}, x->env());
    unsigned long otherWindow = 0;
    ASSERT_TRUE(waitFor([&] { return (otherWindow = x->findWindow("Outra janela")) != 0; }, 10s));
    ASSERT_TRUE(waitFor([&] { return x->topmostClient() == otherWindow; }, 10s));
    x->x({"xdotool", "windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitFor([&] { return x->windowState(window) == "Iconic"; }, 10s));

    // The second copy has a settings file of its own that it must not touch.
    const std::string secondSettings = "# untouched\nport=" + std::to_string(port + 1) + "\n";
    Install second(secondSettings);
    std::unique_ptr<Process> copy = second.start(x->env());
    EXPECT_EQ(copy->waitExit(kExitTimeout), 0);
    EXPECT_EQ(second.stderrText(), kSecondCopyMessage);
    EXPECT_EQ(readFile(second.settings), secondSettings);
    EXPECT_FALSE(canConnect(port + 1));

    const bool forward = waitFor(
        [&] {
            return x->windowState(window) == "Normal" && x->activeWindow() == window &&
                   x->topmostClient() == window;
        },
        10s);
    EXPECT_TRUE(forward) << "state " << x->windowState(window) << ", active " << x->activeWindow() << ", top "
                         << x->topmostClient() << ", ours " << window;

    // The first copy is unaffected and still serving.
    EXPECT_TRUE(flyvane->running());
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200);
    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// ---- no display ------------------------------------------------------------------

TEST_F(Desktop, NoDisplayExitsWithOneAfterStoppingAndSavingTheSettings) {
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install("# hand edit\nport=" + std::to_string(port) + "\n");
    Process flyvane({install.exe.string()},
                    environmentWith({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}),
                    install.dir.path() / "stdout.log", install.dir.path() / "stderr.log");
    EXPECT_EQ(flyvane.waitExit(kExitTimeout), 1);
    EXPECT_EQ(readFile(install.settings), settingsText("0.0.0.0", port));
    EXPECT_FALSE(canConnect(port));
}

// A display whose OpenGL stops short of 3.3 core: the window system starts
// but no window with that context can be made.
TEST_F(Desktop, NoCoreContextExitsWithOneAfterStoppingAndSavingTheSettings) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install("# hand edit\nbind_address=127.0.0.1\nport=" + std::to_string(port) + "\n");
    std::vector<std::string> env = x->env();
    std::erase_if(env, [](const std::string& e) { return e.rfind("MESA_GL_VERSION_OVERRIDE=", 0) == 0; });
    env.push_back("MESA_GL_VERSION_OVERRIDE=3.2");  // Mesa offers at most a 3.2 context
    std::unique_ptr<Process> flyvane = install.start(env);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 1);
    EXPECT_EQ(x->findWindow(kTitle), 0u);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));
    EXPECT_FALSE(canConnect(port));
}

}  // namespace
