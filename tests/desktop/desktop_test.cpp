// The real `flyvane` program under a private Xvfb server (Mesa's software
// OpenGL) with openbox as window manager. Every test runs its own copy of the
// executable from a temp directory, since the settings file lives beside it.

#include "app/gui/window_title.hpp"
#include "clipboard.hpp"
#include "harness.hpp"
#include "app/gui/application.hpp"
#include "tests/support/delay_proxy.hpp"
#include "tests/support/net_namespace.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = rc::app::kWindowTitle;
const std::string kSecondCopyMessage = "O Flyvane já está em execução.\n";
constexpr auto kStartTimeout = 30s;  // software GL on a busy machine
constexpr auto kExitTimeout = 15s;

// The settings file as the program writes it. Pairing is off, so that the
// tests' plain controllers may drive; the pairing tests turn it on.
const std::string kSecret = "ABCDEFGHJKMNPQRSTUVWXYZ234";

std::string settingsText(const std::string& bindAddress, std::uint16_t port, bool pairing = false) {
    return "# Flyvane Server configuration. Edited by the desktop app only.\n"
           "bind_address=" + bindAddress + "\nport=" + std::to_string(port) +
           "\npairing_code=K7M2QP\npairing_secret=" + kSecret + "\npairing=" + (pairing ? "on" : "off") +
           "\njoystick=off\n";
}

// A file from before pairing, as the program saves it: pairing on, with a
// code and a secret it made.
bool savedWithAMadeCode(const std::string& text, const std::string& bindAddress, std::uint16_t port) {
    const std::string head = "# Flyvane Server configuration. Edited by the desktop app only.\n"
                             "bind_address=" + bindAddress + "\nport=" + std::to_string(port) + "\n";
    static const std::regex rest(
        "pairing_code=[2-9A-HJKMNP-Z]{6}\npairing_secret=[2-9A-HJKMNP-Z]{26}\npairing=on\njoystick=off\n");
    return text.starts_with(head) && std::regex_match(text.substr(head.size()), rest);
}

// The pairing code's value in a settings text; empty when none.
std::string pairingCodeIn(const std::string& text) {
    static const std::regex line("(^|\n)pairing_code=([^\n]*)\n");
    std::smatch m;
    return std::regex_search(text, m, line) ? m[2].str() : std::string();
}

// Pixel colours as the GUI writes them (float colour * 255, rounded).
struct Colour { unsigned char r, g, b; };
constexpr Colour kGreenPx{77, 209, 115};
constexpr Colour kRedPx{230, 84, 84};
constexpr Colour kAmberPx{242, 184, 64};
constexpr Colour kQrDarkPx{16, 19, 24};

long count(const RgbImage& image, Colour c) { return image.count(c.r, c.g, c.b); }

constexpr Colour kButtonPx{200, 243, 33};  // a lime button, not hovered
constexpr Colour kLabelGreyPx{148, 153, 163};

bool is(const RgbImage& image, int x, int y, Colour c) {
    const unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

// Pixels of the colour in the right half of the window (QR code, its hints).
long countRight(const RgbImage& image, Colour c) {
    long n = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = image.width / 2; x < image.width; ++x) {
            n += is(image, x, y, c) ? 1 : 0;
        }
    }
    return n;
}

// Status dots of the colour: separate runs of pixel rows holding it in the
// left column's status panel (its top 130 px at 100%). Counted one by one,
// since how much of the panels below shows depends on their rows.
int statusDots(const RgbImage& image, Colour c) {
    int dots = 0;
    bool inDot = false;
    for (int y = 0; y < std::min(image.height, 130); ++y) {
        bool any = false;
        for (int x = 0; x < image.width / 2 && !any; ++x) {
            any = is(image, x, y, c);
        }
        dots += any && !inDot ? 1 : 0;
        inDot = any;
    }
    return dots;
}

// Where the colour first appears, row by row from `fromY` down the left half.
std::optional<std::pair<int, int>> firstInLeftHalf(const RgbImage& image, Colour c, int fromY = 0) {
    for (int y = fromY; y < image.height; ++y) {
        for (int x = 0; x < image.width / 2; ++x) {
            if (is(image, x, y, c)) {
                return std::pair{x, y};
            }
        }
    }
    return std::nullopt;
}

// Which pixels are dark QR modules: two images of the same code match.
std::vector<bool> qrMask(const RgbImage& image) {
    std::vector<bool> mask(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            mask[static_cast<std::size_t>(y) * image.width + x] = is(image, x, y, kQrDarkPx);
        }
    }
    return mask;
}

// Holds the preferred port and the 19 above it on every interface, so that
// no start can take any of them.
struct AllCandidatesTaken {
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<PortHolder>> holders;

    AllCandidatesTaken() {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            const std::uint16_t base = freePortPair();
            holders.clear();
            for (int i = 0; i < 20 && base != 0; ++i) {
                holders.push_back(std::make_unique<PortHolder>(static_cast<std::uint16_t>(base + i)));
                if (!holders.back()->ok()) {
                    break;
                }
            }
            if (base != 0 && holders.size() == 20 && holders.back()->ok()) {
                port = base;
            }
        }
    }
    void release() { holders.clear(); }
};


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

    void startX(const std::string& screen = "1280x800x24") {
        x = std::make_unique<XSession>(screen);
        ASSERT_TRUE(x->ok()) << "Xvfb with openbox did not come up";
    }

    // Starts the program (with `extraEnv` added to the X session's
    // environment) and waits for its window; returns the window id.
    unsigned long startAndWaitForWindow(const Install& install, std::unique_ptr<Process>& process,
                                        const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = x->env();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        process = install.start(env);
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

    // The window up and the server answering on `port`; 0 when either fails.
    unsigned long startServing(const Install& install, std::unique_ptr<Process>& process, std::uint16_t port) {
        const unsigned long window = startAndWaitForWindow(install, process);
        const bool serving = window != 0 && waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s);
        EXPECT_TRUE(serving) << "not serving on " << port;
        return serving ? window : 0;
    }

    // Two different free pairs of ports: {0, 0} when none were found.
    static std::pair<std::uint16_t, std::uint16_t> twoFreePortPairs() {
        const std::uint16_t first = freePortPair();
        std::uint16_t second = freePortPair();
        for (int attempt = 0; attempt < 20 && (second == first || second == first + 1 || first == second + 1); ++attempt) {
            second = freePortPair();
        }
        if (first == 0 || second == 0 || second == first) {
            return {0, 0};
        }
        return {first, second};
    }

    // The port field and "Aplicar" sit at fixed places of the 880 x 500
    // layout at 100% (window coordinates), with the left column at its top.
    void clickApply(unsigned long window) const {
        x->x({"xdotool", "mousemove", "--window", std::to_string(window), "172", "240", "click", "1"});
    }
    // A click into the port field selects its text, so the digits typed
    // replace it: no key presses, whose press and release a loaded window
    // can take in one frame (lost) or frames apart (repeated). A try whose
    // port does not come up is made again, the field left by the click on
    // "Aplicar"; true once `port` answers.
    bool applyPort(unsigned long window, std::uint16_t port) const {
        for (int attempt = 0; attempt < 3; ++attempt) {
            x->x({"xdotool", "mousemove", "--window", std::to_string(window), "70", "240", "click", "1"});
            x->x({"xdotool", "type", "--delay", "30", std::to_string(port)});
            clickApply(window);
            if (waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s)) {
                return true;
            }
        }
        return false;
    }

    // The diagnostics sit below the fold of the left column: the wheel
    // scrolls down to them (button 5) and back up (button 4).
    void scrollLeftColumn(unsigned long window, bool down) const {
        x->x({"xdotool", "mousemove", "--window", std::to_string(window), "200", "300"});
        x->x({"xdotool", "click", "--repeat", "15", "--delay", "20", down ? "5" : "4"});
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
    EXPECT_NE(info.find("\"" + kTitle + "\""), std::string::npos) << info;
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
    Repeating sender(
        [&] {
            controller.sendText(state);
            return true;
        },
        50ms);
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
                                         [](const RgbImage& i) { return statusDots(i, kGreenPx) == 3; });
    EXPECT_EQ(top.width, 880);
    EXPECT_EQ(top.height, 500);
    EXPECT_EQ(statusDots(top, kGreenPx), 3);  // server, controller, game
    EXPECT_GT(count(top, kQrDarkPx), 5000);
    EXPECT_EQ(count(top, kRedPx), 0);

    // Scrolled down to the diagnostics: green axis bars and four green
    // button cells.
    scrollLeftColumn(window, true);
    const RgbImage diagnostics =
        screenshotUntil(*x, window, screenshotPath("dashboard-server-up-diagnostics.png"),
                        [](const RgbImage& i) { return count(i, kGreenPx) > 1500; });
    EXPECT_GT(count(diagnostics, kGreenPx), 1500);
    sender.stop();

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
    const auto [port, newPort] = twoFreePortPairs();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);
    WebSocketClient game;
    ASSERT_TRUE(game.connect(port, "/ws/game"));

    EXPECT_TRUE(applyPort(window, newPort));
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

TEST_P(DesktopEnding, EndsWithExitZeroServerStoppedAndTheFourLines) {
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
    // The file had no pairing: it is saved with pairing on and a code made for it.
    EXPECT_TRUE(savedWithAMadeCode(readFile(install.settings), "127.0.0.1", port)) << readFile(install.settings);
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
    EXPECT_TRUE(savedWithAMadeCode(readFile(install.settings), "0.0.0.0", port)) << readFile(install.settings);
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
    EXPECT_TRUE(savedWithAMadeCode(readFile(install.settings), "127.0.0.1", port)) << readFile(install.settings);
    EXPECT_FALSE(canConnect(port));
}

// ---- the window beside a game ------------------------------------------------------

// Minimised, the loop sleeps until something wakes it: a stop signal must.
TEST_F(Desktop, SigtermWhileMinimisedEndsTheProgram) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    x->x({"xdotool", "windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitFor([&] { return x->windowState(window) == "Iconic"; }, 10s));
    std::this_thread::sleep_for(1s);  // asleep by now, not in the middle of a frame

    flyvane->signal(SIGTERM);
    // The goal is 1 s (flyvane_window_bench measures it); a loaded machine
    // gets more here, and a loop that never wakes gets none.
    EXPECT_EQ(flyvane->waitExit(5s), 0);
    EXPECT_FALSE(canConnect(port));
}

// Minimised, the loop waits for events rather than polling for them: over
// seconds it wakes only for the few the window system sends and for the
// stop. A polling loop comes round thousands of times a second, even on a
// machine whose cores are busy with other work.
TEST_F(Desktop, MinimisedTheLoopWaitsInsteadOfPolling) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    const fs::path report = install.dir.path() / "loop.txt";
    std::unique_ptr<Process> flyvane;
    const unsigned long window =
        startAndWaitForWindow(install, flyvane, {std::string(rc::app::kLoopReportVariable) + "=" + report.string()});
    ASSERT_NE(window, 0u);
    x->x({"xdotool", "windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitFor([&] { return x->windowState(window) == "Iconic"; }, 10s));
    std::this_thread::sleep_for(3s);  // a span to count over, not a wait for a condition

    flyvane->signal(SIGTERM);
    ASSERT_EQ(flyvane->waitExit(kExitTimeout), 0);
    const std::string counts = readFile(report);
    const auto value = [&](const std::string& key) {
        const auto at = counts.find(key + "=");
        return at == std::string::npos ? -1L : std::stol(counts.substr(at + key.size() + 1));
    };
    const long wakes = value("wakes_while_minimised");
    std::cout << "3 s minimised: " << wakes << " wakes, " << value("frames") << " frames in all\n";
    EXPECT_GE(wakes, 1) << counts;  // the stop, at least
    EXPECT_LE(wakes, 100) << "the loop polls while minimised: " << counts;
}

// ---- screen scale and size ----------------------------------------------------------

struct ScaledShot {
    std::string info;
    RgbImage image;
};

TEST_F(Desktop, AtTwiceTheScreenScaleWindowTextAndQrCodeAreTwiceAsLarge) {
    startX("2048x1280x24");
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));

    auto shoot = [&](const std::string& name) {
        ScaledShot shot;
        std::unique_ptr<Process> flyvane;
        const unsigned long window = startAndWaitForWindow(install, flyvane);
        if (window == 0) {
            return shot;
        }
        shot.info = x->x({"xwininfo", "-id", std::to_string(window)}).out;
        shot.image = screenshotUntil(*x, window, screenshotPath(name),
                                     [](const RgbImage& i) { return count(i, kQrDarkPx) > 5000; });
        flyvane->signal(SIGTERM);
        EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
        return shot;
    };

    const ScaledShot normal = shoot("dashboard-scale-1.png");
    // GLFW on X11 takes the screen's scale from Xft.dpi: 192 is 200%.
    writeFile(install.dir.path() / "dpi.xrdb", "Xft.dpi: 192\n");
    ASSERT_EQ(x->x({"xrdb", "-nocpp", "-merge", (install.dir.path() / "dpi.xrdb").string()}).exitCode, 0);
    const ScaledShot doubled = shoot("dashboard-scale-2.png");

    EXPECT_NE(normal.info.find("Width: 880"), std::string::npos) << normal.info;
    EXPECT_NE(normal.info.find("Height: 500"), std::string::npos) << normal.info;
    EXPECT_NE(doubled.info.find("Width: 1760"), std::string::npos) << doubled.info;
    EXPECT_NE(doubled.info.find("Height: 1000"), std::string::npos) << doubled.info;

    // The same address: each module twice as wide and high, in whole pixels,
    // so four times the dark pixels of exactly the QR colour.
    const long qr1 = count(normal.image, kQrDarkPx);
    const long qr2 = count(doubled.image, kQrDarkPx);
    ASSERT_GT(qr1, 5000);
    EXPECT_EQ(qr2, 4 * qr1);
    // The labels are drawn with a font twice the size, not a stretched
    // image: solid label-grey pixels grow about fourfold too.
    const long grey1 = count(normal.image, kLabelGreyPx);
    const long grey2 = count(doubled.image, kLabelGreyPx);
    ASSERT_GT(grey1, 500);
    EXPECT_GT(grey2, 3 * grey1);
    EXPECT_LT(grey2, 5 * grey1);
}

TEST_F(Desktop, WindowDoesNotShrinkBelowItsQrCode) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    const std::string id = std::to_string(window);
    const RgbImage full = screenshotUntil(*x, window, screenshotPath("dashboard-before-shrink.png"),
                                          [](const RgbImage& i) { return count(i, kQrDarkPx) > 5000; });
    const long qrFull = count(full, kQrDarkPx);
    ASSERT_GT(qrFull, 5000);

    x->x({"xdotool", "windowsize", id, "300", "200"});
    RgbImage small;
    ASSERT_TRUE(waitFor(
        [&] {
            small = x->saveScreenshot(window, screenshotPath("dashboard-shrunk.png"))
                        ? loadRgb(screenshotPath("dashboard-shrunk.png"))
                        : RgbImage{};
            return small.width > 0 && small.width < 880;
        },
        15s, 200ms))
        << "the window kept its size";
    EXPECT_GE(small.width, 432);
    EXPECT_GE(small.height, 294);
    // The whole code is still on screen once the window has drawn again.
    EXPECT_TRUE(waitFor(
        [&] {
            small = x->saveScreenshot(window, screenshotPath("dashboard-shrunk.png"))
                        ? loadRgb(screenshotPath("dashboard-shrunk.png"))
                        : RgbImage{};
            return count(small, kQrDarkPx) == qrFull;
        },
        15s, 200ms))
        << count(small, kQrDarkPx) << " of " << qrFull << " QR pixels at " << small.width << "x" << small.height;

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// ---- a host list that follows the network -----------------------------------------

TEST_F(Desktop, HostListAndQrCodeFollowAnAddressThatAppears) {
    rc::test::NetNamespace ns("flyvane-desktop");
    if (!ns.ok()) {
        GTEST_SKIP() << "no network namespace (needs root and iproute2)";
    }
    startX();
    Install install(settingsText("0.0.0.0", 8765));
    // Xvfb's socket file reaches into the namespace; the program sees no
    // network there, so the QR code carries 127.0.0.1 and the hint says why
    // the phone cannot use it.
    std::vector<std::string> env = x->env();
    auto flyvane = std::make_unique<Process>(std::vector<std::string>{"ip", "netns", "exec", ns.id(),
                                                                      install.exe.string()},
                                             env, install.dir.path() / "stdout.log",
                                             install.dir.path() / "stderr.log");
    unsigned long window = 0;
    ASSERT_TRUE(waitFor(
        [&] { return (window = x->findWindow(kTitle)) != 0 && x->windowState(window) == "Normal"; }, kStartTimeout))
        << install.stderrText();
    const RgbImage before = screenshotUntil(*x, window, screenshotPath("dashboard-no-network.png"),
                                            [](const RgbImage& i) { return count(i, kQrDarkPx) > 5000; });
    const long hintBefore = countRight(before, kAmberPx);
    EXPECT_GT(hintBefore, 100) << "no hint under the QR code for 127.0.0.1";

    ASSERT_TRUE(ns.addInterface("flyv0", "192.168.77.5"));
    // Within a few seconds: another code, and no hint (a phone can reach it).
    RgbImage after;
    const bool followed = waitFor(
        [&] {
            after = x->saveScreenshot(window, screenshotPath("dashboard-new-network.png"))
                        ? loadRgb(screenshotPath("dashboard-new-network.png"))
                        : RgbImage{};
            return after.width == before.width && count(after, kQrDarkPx) > 5000 && qrMask(after) != qrMask(before) &&
                   countRight(after, kAmberPx) == 0;
        },
        20s, 250ms);
    EXPECT_TRUE(followed) << "hint pixels " << countRight(after, kAmberPx) << ", same code "
                          << (qrMask(after) == qrMask(before));

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// ---- recovering from a stopped server ---------------------------------------------

TEST_F(Desktop, TryAgainStartsTheServerOnceAPortIsFree) {
    startX();
    AllCandidatesTaken taken;
    ASSERT_NE(taken.port, 0);
    Install install(settingsText("127.0.0.1", taken.port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    const RgbImage down = screenshotUntil(*x, window, screenshotPath("dashboard-all-ports-taken.png"),
                                          [](const RgbImage& i) { return count(i, kRedPx) > 200; });
    ASSERT_GT(count(down, kRedPx), 200);

    // The first lime button below the red status dot (the logo above is
    // lime too): under the red text.
    const auto redDot = firstInLeftHalf(down, kRedPx);
    ASSERT_TRUE(redDot.has_value());
    const auto button = firstInLeftHalf(down, kButtonPx, redDot->second);
    ASSERT_TRUE(button.has_value()) << "no button in the left column";
    taken.release();
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 10),
          std::to_string(button->second + 5), "click", "1"});
    EXPECT_TRUE(waitFor([&] { return httpGet(taken.port, "/api/ping").status == 200; }, 15s));
    const RgbImage up = screenshotUntil(*x, window, screenshotPath("dashboard-after-retry.png"),
                                        [](const RgbImage& i) { return count(i, kRedPx) == 0; });
    EXPECT_EQ(count(up, kRedPx), 0);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// The red text sends the user to the settings file when the bind address is
// what failed; "Tentar novamente" then reads the corrected one.
TEST_F(Desktop, TryAgainReadsACorrectedBindAddress) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("192.0.2.1", port));  // no interface of this machine
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    const RgbImage down = screenshotUntil(*x, window, screenshotPath("dashboard-bind-address-failed.png"),
                                          [](const RgbImage& i) { return count(i, kRedPx) > 200; });
    const auto redDot = firstInLeftHalf(down, kRedPx);
    ASSERT_TRUE(redDot.has_value());
    const auto button = firstInLeftHalf(down, kButtonPx, redDot->second);
    ASSERT_TRUE(button.has_value()) << "no button in the left column";

    writeFile(install.settings, settingsText("127.0.0.1", port));
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 10),
          std::to_string(button->second + 5), "click", "1"});
    EXPECT_TRUE(waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 15s));

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));  // the correction stays
}

TEST_F(Desktop, AfterAFallbackApplyTriesThePreferredPortAgainAndAsksToScanAgain) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    auto holder = std::make_unique<PortHolder>(port);
    ASSERT_TRUE(holder->ok());
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitFor([&] { return httpGet(port + 1, "/api/ping").status == 200; }, 10s));
    const RgbImage fallback = screenshotUntil(*x, window, screenshotPath("dashboard-fallback-before-apply.png"),
                                              [](const RgbImage& i) { return count(i, kAmberPx) > 200; });
    const long hintsBefore = countRight(fallback, kAmberPx);  // 127.0.0.1: the unreachable hint alone

    // The port is free again; the field still holds it: "Aplicar".
    holder.reset();
    clickApply(window);
    EXPECT_TRUE(waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 15s));
    EXPECT_FALSE(canConnect(port + 1));
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));

    // Next to the QR code: scan again.
    const RgbImage applied = screenshotUntil(*x, window, screenshotPath("dashboard-scan-again.png"),
                                             [&](const RgbImage& i) { return countRight(i, kAmberPx) > hintsBefore + 200; });
    EXPECT_GT(countRight(applied, kAmberPx), hintsBefore + 200);

    // A phone on the new port: the hint goes.
    WebSocketClient controller;
    ASSERT_TRUE(controller.connect(port, "/ws/controller"));
    Repeating sender(
        [&] {
            // Not the all-zero release frame, which never starts a drive.
            controller.sendText(R"({"type":"state","axes":[0,1,0,0,0,0,0,0],"buttons":0})");
            return true;
        },
        50ms);
    const RgbImage connected = screenshotUntil(*x, window, screenshotPath("dashboard-scanned.png"),
                                               [&](const RgbImage& i) { return countRight(i, kAmberPx) == hintsBefore; });
    EXPECT_EQ(countRight(connected, kAmberPx), hintsBefore);
    sender.stop();

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

TEST_F(Desktop, AfterApplyTheDiagnosticsStartOver) {
    startX();
    const auto [port, newPort] = twoFreePortPairs();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);

    // A controller with axes off centre and buttons held: green bars and cells.
    WebSocketClient controller;
    ASSERT_TRUE(controller.connect(port, "/ws/controller"));
    Repeating sender(
        [&] {
            return controller.sendText(
                R"({"type":"state","axes":[0.5000,-0.7500,1.0000,-1.0000,0.2500,0.0000,0.0000,0.9000],"buttons":2147483667})");
        },
        50ms);
    scrollLeftColumn(window, true);
    const RgbImage live = screenshotUntil(*x, window, screenshotPath("dashboard-diagnostics-live.png"),
                                          [](const RgbImage& i) { return count(i, kGreenPx) > 1500; });
    ASSERT_GT(count(live, kGreenPx), 1500);
    scrollLeftColumn(window, false);  // back to the port field

    // Apply another port: the phone's connection goes with the old server.
    ASSERT_TRUE(applyPort(window, newPort));
    sender.stop();

    // No bars, no held buttons: at most the server's green dot.
    scrollLeftColumn(window, true);
    const RgbImage neutral = screenshotUntil(*x, window, screenshotPath("dashboard-diagnostics-neutral.png"),
                                             [](const RgbImage& i) { return count(i, kGreenPx) < 200; });
    EXPECT_LT(count(neutral, kGreenPx), 200);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

}  // namespace

namespace {

long countLeft(const RgbImage& image, Colour c) {
    long n = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width / 2; ++x) {
            n += is(image, x, y, c) ? 1 : 0;
        }
    }
    return n;
}

}  // namespace

// The link rows in a known state: a controller 25 ms away each way (about a
// 50 ms round trip: amber) that sends every 50 ms (green gap), then pauses
// 400 ms (a stall: the gap turns red, on the row below the round trip).
TEST_F(Desktop, LinkRowsShowTheRoundTripAndTheStallInTheirGrades) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startAndWaitForWindow(install, flyvane);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/api/ping").status == 200; }, 10s));

    rc::test::DelayProxy proxy(port, 25ms);
    WebSocketClient controller;
    ASSERT_TRUE(controller.connect(proxy.port(), "/ws/controller"));
    // Nearly neutral, so that no bar or cell adds colour to the picture.
    const std::string still =
        R"({"type":"state","axes":[0.0000,0.0001,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":0})";
    std::atomic<bool> paused{false};
    Repeating sender(
        [&] {
            if (!paused.load()) {
                controller.sendText(still);
            }
            return true;
        },
        50ms);

    scrollLeftColumn(window, true);
    const RgbImage measured = screenshotUntil(*x, window, screenshotPath("dashboard-link-amber.png"),
                                              [](const RgbImage& i) { return countLeft(i, kAmberPx) > 40; });
    EXPECT_GT(countLeft(measured, kAmberPx), 40) << "no amber round trip";
    EXPECT_EQ(countLeft(measured, kRedPx), 0) << "a red gap before any stall";

    paused = true;
    std::this_thread::sleep_for(400ms);
    paused = false;
    const RgbImage stalled = screenshotUntil(*x, window, screenshotPath("dashboard-link-stall.png"),
                                             [](const RgbImage& i) { return countLeft(i, kRedPx) > 40; });
    EXPECT_GT(countLeft(stalled, kRedPx), 40) << "the stall does not show";
    const auto amberAt = firstInLeftHalf(stalled, kAmberPx);
    const auto redAt = firstInLeftHalf(stalled, kRedPx);
    ASSERT_TRUE(amberAt && redAt);
    EXPECT_GT(redAt->second, amberAt->second) << "the gap row is below the round-trip row";
    const rc::test::HttpResult status = rc::test::httpGet(port, "/api/status");
    EXPECT_NE(status.body.find(R"("stalls":1)"), std::string::npos) << status.body;

    sender.stop();
    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// ---- pairing -------------------------------------------------------------------

namespace {

constexpr Colour kPairingCodePx{255, 242, 140};
constexpr Colour kFrameBgPx{44, 54, 7};  // a check box, not hovered

// The rows the pairing code's glyphs span in the right half; {0, -1} when
// it is not drawn.
std::pair<int, int> codeRows(const RgbImage& image) {
    int top = image.height, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = image.width / 2; x < image.width; ++x) {
            if (is(image, x, y, kPairingCodePx)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                break;
            }
        }
    }
    return top <= bottom ? std::pair{top, bottom} : std::pair{0, -1};
}

// The first pixel of the colour in the right half, row by row from `fromY`.
std::optional<std::pair<int, int>> firstInRightHalf(const RgbImage& image, Colour c, int fromY) {
    for (int y = fromY; y < image.height; ++y) {
        for (int x = image.width / 2; x < image.width; ++x) {
            if (is(image, x, y, c)) {
                return std::pair{x, y};
            }
        }
    }
    return std::nullopt;
}

std::vector<bool> codeMask(const RgbImage& image) {
    std::vector<bool> mask(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            mask[static_cast<std::size_t>(y) * image.width + x] = is(image, x, y, kPairingCodePx);
        }
    }
    return mask;
}

// A controller with `code` (none: without) that sends one state; the close
// code it then gets, or nothing while it stays open.
std::optional<std::uint16_t> controllerOutcome(std::uint16_t port, const std::string& code) {
    auto c = rc::test::WebSocketClient::connect(port, code.empty() ? "/ws/controller" : "/ws/controller?code=" + code);
    if (!c) {
        return 0;
    }
    c->send(R"({"type":"state","axes":[0,0,0,0,0,0,0,0],"buttons":0})");
    return c->waitClosed(1s);
}

// The same for a controller that brings the QR code's secret.
std::optional<std::uint16_t> secretOutcome(std::uint16_t port, const std::string& secret) {
    auto c = rc::test::WebSocketClient::connect(port, "/ws/controller?secret=" + secret);
    if (!c) {
        return 0;
    }
    c->send(R"({"type":"state","axes":[0,0,0,0,0,0,0,0],"buttons":0})");
    return c->waitClosed(1s);
}

// The value of `key=` in a settings text; empty when none.
std::string settingIn(const std::string& text, const std::string& key) {
    const std::regex line("(^|\n)" + key + "=([^\n]*)\n");
    std::smatch m;
    return std::regex_search(text, m, line) ? m[2].str() : std::string();
}

}  // namespace

// The address "Copiar" puts on the clipboard is what opens the page paired:
// the code and the secret in its fragment, as the QR code carries them.
TEST_F(Desktop, TheCopiedAddressCarriesTheCodeAndTheSecret) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    const std::string secret = kSecret;
    Install install(settingsText("127.0.0.1", port, /*pairing=*/true));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);
    // Below the logo, the first lime button on the left is the address's "Copiar".
    const RgbImage shot = screenshotUntil(*x, window, screenshotPath("dashboard-copy-address.png"),
                                          [](const RgbImage& i) { return count(i, kQrDarkPx) > 5000; });
    const auto button = firstInLeftHalf(shot, kButtonPx, 60);
    ASSERT_TRUE(button.has_value()) << "no button in the left half";
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 8),
          std::to_string(button->second + 4), "click", "1"});
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/#K7M2QP-" + secret;
    std::optional<std::string> copied;
    EXPECT_TRUE(waitFor([&] { return (copied = readClipboard(x->display(), 5s)) == address; }, 10s))
        << copied.value_or("(nothing)");
    EXPECT_EQ(secretOutcome(port, secret), std::nullopt);
    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(install.stderrText().find(secret), std::string::npos);
}

TEST_F(Desktop, ShowsThePairingCodeLargeAndNovoCodigoChangesIt) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port, /*pairing=*/true));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);

    const RgbImage shown = screenshotUntil(*x, window, screenshotPath("dashboard-pairing-code.png"),
                                           [](const RgbImage& i) { return codeRows(i).second >= 0; });
    const auto [top, bottom] = codeRows(shown);
    ASSERT_GE(bottom, 0) << "no pairing code under the QR code";
    // Glyphs over twice as tall as the window's text (13 px at 100%).
    EXPECT_GE(bottom - top + 1, 20);

    // The code in the file lets a controller in; none, or another, does not.
    EXPECT_EQ(controllerOutcome(port, "K7M2QP"), std::nullopt);
    EXPECT_EQ(controllerOutcome(port, ""), 4401);
    // So does the secret in the file.
    const std::string secret = settingIn(readFile(install.settings), "pairing_secret");
    ASSERT_EQ(secret, kSecret) << readFile(install.settings);
    EXPECT_EQ(secretOutcome(port, secret), std::nullopt);
    auto paired = rc::test::WebSocketClient::connect(port, "/ws/controller?code=K7M2QP");
    ASSERT_TRUE(paired);
    WebSocketClient game;
    ASSERT_TRUE(game.connect(port, "/ws/game"));

    // "Novo código": the lime button under the code.
    const auto button = firstInRightHalf(shown, kButtonPx, bottom + 1);
    ASSERT_TRUE(button.has_value()) << "no button under the code";
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 10),
          std::to_string(button->second + 5), "click", "1"});
    std::string fresh;
    EXPECT_TRUE(waitFor([&] { return !(fresh = pairingCodeIn(readFile(install.settings))).empty() && fresh != "K7M2QP"; },
                        10s))
        << readFile(install.settings);
    // Saved at once, and the phone with the old code is dropped; games stay.
    EXPECT_EQ(paired->waitClosed(5s), 4401);
    EXPECT_FALSE(game.closedByPeer());
    EXPECT_EQ(controllerOutcome(port, "K7M2QP"), 4401);
    EXPECT_EQ(controllerOutcome(port, fresh), std::nullopt);
    // With a new secret: the old one opens nothing.
    const std::string freshSecret = settingIn(readFile(install.settings), "pairing_secret");
    EXPECT_TRUE(rc::server::isPairingSecret(freshSecret)) << readFile(install.settings);
    EXPECT_NE(freshSecret, secret);
    EXPECT_EQ(secretOutcome(port, secret), 4401);
    EXPECT_EQ(secretOutcome(port, freshSecret), std::nullopt);
    // The window shows another code.
    const RgbImage renewed = screenshotUntil(*x, window, screenshotPath("dashboard-pairing-new-code.png"),
                                             [&](const RgbImage& i) { return codeMask(i) != codeMask(shown) && codeRows(i).second >= 0; });
    EXPECT_NE(codeMask(renewed), codeMask(shown));

    // "Exigir código", the box beside the button: off, saved, anyone drives.
    std::optional<int> box;
    const int row = button->second + 5;
    for (int px = button->first; px < renewed.width && !box; ++px) {
        if (is(renewed, px, row, kFrameBgPx)) {
            box = px;
        }
    }
    ASSERT_TRUE(box.has_value()) << "no box beside the button";
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(*box + 5), std::to_string(row),
          "click", "1"});
    EXPECT_TRUE(waitFor([&] { return readFile(install.settings).find("\npairing=off\n") != std::string::npos; }, 10s))
        << readFile(install.settings);
    EXPECT_EQ(controllerOutcome(port, ""), std::nullopt);
    // Off, the code is not drawn.
    const RgbImage off = screenshotUntil(*x, window, screenshotPath("dashboard-pairing-off.png"),
                                         [](const RgbImage& i) { return codeRows(i).second < 0; });
    EXPECT_LT(codeRows(off).second, 0);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(pairingCodeIn(readFile(install.settings)), fresh);
}

namespace {

// Amber pixels in the right half on rows [from, to).
long amberRowsBetween(const RgbImage& image, int from, int to) {
    long n = 0;
    for (int y = std::max(from, 0); y < std::min(to, image.height); ++y) {
        for (int x = image.width / 2; x < image.width; ++x) {
            n += is(image, x, y, kAmberPx) ? 1 : 0;
        }
    }
    return n;
}

// Amber between the code and the "Novo código" button under it; -1 when
// either is not drawn.
long amberUnderTheCode(const RgbImage& image) {
    const auto [top, bottom] = codeRows(image);
    const auto button = bottom >= 0 ? firstInRightHalf(image, kButtonPx, bottom + 1) : std::nullopt;
    return button ? amberRowsBetween(image, bottom + 1, button->second) : -1;
}

}  // namespace

// Wrong codes from three addresses at once spend the server's budget: an
// amber line appears between the code and "Novo código".
TEST_F(Desktop, ABurstOfWrongCodesShowsALineUnderTheCode) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port, /*pairing=*/true));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);
    const RgbImage before = screenshotUntil(*x, window, screenshotPath("dashboard-guessing-before.png"),
                                            [](const RgbImage& i) { return amberUnderTheCode(i) >= 0; });
    ASSERT_EQ(amberUnderTheCode(before), 0);

    std::vector<std::unique_ptr<rc::test::WebSocketClient>> guesses;
    for (unsigned i = 0; i < rc::server::kPairingTries; ++i) {
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            rc::test::WebSocketClient::Options options;
            options.localAddress = address;
            guesses.push_back(rc::test::WebSocketClient::connect(port, "/ws/controller?code=AAAAAA", options));
            ASSERT_TRUE(guesses.back());
        }
    }
    const RgbImage after = screenshotUntil(*x, window, screenshotPath("dashboard-guessing.png"),
                                           [](const RgbImage& i) { return amberUnderTheCode(i) > 100; });
    EXPECT_GT(amberUnderTheCode(after), 100);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
}

// ---- the settings file and the version ------------------------------------------

TEST_F(Desktop, PortPanelNamesTheSettingsFileAndCopiesIt) {
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    Install install(settingsText("127.0.0.1", port));
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);

    // Below "Aplicar" (disabled, so not lime) the first lime button is the
    // settings file's "Copiar".
    const RgbImage shot = screenshotUntil(*x, window, screenshotPath("dashboard-settings-file.png"),
                                          [](const RgbImage& i) { return count(i, kQrDarkPx) > 5000; });
    const auto button = firstInLeftHalf(shot, kButtonPx, 250);
    ASSERT_TRUE(button.has_value()) << "no button below the port field";
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 8),
          std::to_string(button->second + 4), "click", "1"});
    std::optional<std::string> copied;
    EXPECT_TRUE(waitFor([&] { return (copied = readClipboard(x->display(), 5s)) == install.settings.string(); }, 10s))
        << copied.value_or("(nothing)");

    // The version without a window and without the lock the running copy
    // holds: no "already running", no display needed.
    CommandResult version = run({FLYVANE_EXE, "--version"}, environmentWith({{"DISPLAY", std::nullopt}}));
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "flyvane " FLYVANE_PROJECT_VERSION "\n");
    EXPECT_TRUE(flyvane->running());

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));
}

// ---- the virtual joystick ----------------------------------------------------

// This machine's kernel has no uinput: switched on from the file, the window
// says why in amber under "Joystick virtual"; switched off there, the line
// goes grey and the file keeps it off.
TEST_F(Desktop, JoystickSwitchSaysWhyItCannotAndIsSaved) {
    if (fs::exists("/dev/uinput")) {
        GTEST_SKIP() << "this kernel has uinput: tests/vm tries the device itself";
    }
    startX();
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    std::string on = settingsText("127.0.0.1", port);
    on.replace(on.find("joystick=off"), 12, "joystick=on");
    Install install(on);
    std::unique_ptr<Process> flyvane;
    const unsigned long window = startServing(install, flyvane, port);
    ASSERT_NE(window, 0u);
    EXPECT_NE(httpGet(port, "/api/status").body.find(R"("joystick":false,"joystickState":"missing")"),
              std::string::npos);

    // The reason's lines are amber; the only other amber in the left column
    // is the waiting controller's dot.
    constexpr Colour kCheckMarkPx{66, 150, 250};
    constexpr long kTextAmber = 300;
    const RgbImage reason = screenshotUntil(*x, window, screenshotPath("dashboard-joystick-no-uinput.png"),
                                            [](const RgbImage& i) { return countLeft(i, kAmberPx) > kTextAmber; });
    ASSERT_GT(countLeft(reason, kAmberPx), kTextAmber) << "no reason under the switch";
    const auto mark = firstInLeftHalf(reason, kCheckMarkPx);
    ASSERT_TRUE(mark.has_value()) << "no ticked switch";
    x->x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(mark->first),
          std::to_string(mark->second), "click", "1"});
    const RgbImage off = screenshotUntil(*x, window, screenshotPath("dashboard-joystick-off.png"), [](const RgbImage& i) {
        return countLeft(i, kAmberPx) < kTextAmber && !firstInLeftHalf(i, kCheckMarkPx);
    });
    EXPECT_LT(countLeft(off, kAmberPx), kTextAmber);
    EXPECT_FALSE(firstInLeftHalf(off, kCheckMarkPx).has_value());
    // Switched off, the reason is gone from /api/status too.
    std::string status;
    EXPECT_TRUE(waitFor(
        [&] { return (status = httpGet(port, "/api/status").body).find(R"("joystickState":"off")") != std::string::npos; },
        10s))
        << status;
    // Saved at once, not only at exit.
    EXPECT_TRUE(waitFor([&] { return readFile(install.settings) == settingsText("127.0.0.1", port); }, 10s))
        << readFile(install.settings);

    flyvane->signal(SIGTERM);
    EXPECT_EQ(flyvane->waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), settingsText("127.0.0.1", port));
}
