// The window's joystick under Wine, in a private Xvfb with openbox, against
// the fake vJoy: where vJoy has only its default 8 buttons, the line gives
// the command and "Configurar vJoy" runs vJoyConfig.exe (the fake, which
// records its arguments and "fixes" the device) elevated, then the device
// is tried again and fed; closing the window leaves the failsafe and
// releases the device.

#include "app/core/joystick.hpp"
#include "app/gui/window_title.hpp"
#include "server/protocol.hpp"
#include "tests/desktop/harness.hpp"
#include "tests/windows/wine_vjoy.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace wine = rc::test::wine;

namespace {

// Drives the real window program from outside and checks what it shows, serves and sends to the
// fake driver. The pixel helpers search screenshots for exact theme colours, and the rows they
// find become the place to click and the start of later searches. The program's HTTP status and
// the fake's log confirm what the pixels suggest. The steps depend on each other: the registry
// value and settings must exist before the program starts, the device must be refused before the
// button can repair it, and the log's ending is read only after the process has exited.
struct Colour {
    unsigned char r, g, b;
};
constexpr Colour kAmberPx{242, 184, 64};
constexpr Colour kGreenPx{77, 209, 115};
constexpr Colour kCheckMarkPx{66, 150, 250};
constexpr Colour kButtonPx{200, 243, 33};  // a lime button, not hovered

// The index takes rows as tightly packed, three bytes a pixel: in an image 100 wide, x 2 of row 1
// starts at byte 306. Nothing checks the bounds, so callers keep x and y inside the image. The
// match is exact, so blended edge pixels do not count.
bool is(const desktop_test::RgbImage& image, int x, int y, Colour c) {
    const unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

// Scans row by row, so the result is the leftmost match in the topmost matching row, with fromY
// itself included. An empty image gives nullopt.
std::optional<std::pair<int, int>> firstInLeftHalf(const desktop_test::RgbImage& image, Colour c, int fromY = 0) {
    for (int y = fromY; y < image.height; ++y) {
        for (int x = 0; x < image.width / 2; ++x) {
            if (is(image, x, y, c)) {
                return std::pair{x, y};
            }
        }
    }
    return std::nullopt;
}

// Where the colour last appears, from the bottom up the left half.
std::optional<std::pair<int, int>> lastInLeftHalf(const desktop_test::RgbImage& image, Colour c) {
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width / 2; ++x) {
            if (is(image, x, y, c)) {
                return std::pair{x, y};
            }
        }
    }
    return std::nullopt;
}

long countLeftBelow(const desktop_test::RgbImage& image, Colour c, int fromY) {
    long n = 0;
    for (int y = fromY; y < image.height; ++y) {
        for (int x = 0; x < image.width / 2; ++x) {
            n += is(image, x, y, c);
        }
    }
    return n;
}

}  // namespace

TEST(VJoyWindowUnderWine, ConfigurarVJoySetsTheDeviceUpAndClosingReleasesIt) {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(prefix != nullptr && fs::exists(fs::path(prefix) / ".flyvane-ready"));
    const fs::path exe = wine::kWindowsBuild / "bin" / "flyvane.exe";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    wine::FakeVJoy fake;
    desktop_test::XSession x;
    ASSERT_TRUE(x.ok());
    // A session left from an earlier program would keep its own desktop, so it must end first; the
    // registry command below then gets this X display, as it may start the new session.
    wine::waitForWineServer();
    ASSERT_TRUE(wine::wineReg({"add", wine::kKey, "/v", "DllX64Location", "/t", "REG_SZ", "/d",
                               wine::winPath(fake.folder), "/f"},
                              {{"DISPLAY", x.display()}}));
    const std::uint16_t port = desktop_test::freePortPair();
    ASSERT_NE(port, 0);
    rc::test::TempDir dir;
    fs::copy_file(exe, dir.path() / "flyvane.exe");
    const fs::path settings = dir.path() / "flyvane-server.conf";
    rc::test::writeFile(settings,
                        "bind_address=127.0.0.1\r\nport=" + std::to_string(port) + "\r\npairing=off\r\njoystick=on\r\n");

    // This environment is built from the X session's, not by wineEnv, so the Wine settings are
    // added by hand below. Each value from the fake is an optional that is set, hence the plain
    // dereference.
    std::vector<std::string> env = x.env();
    for (const auto& [k, v] : fake.env("2.2.2", "buttons8")) {
        env.push_back(k + "=" + *v);
    }
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    rc::test::Process flyvane({"wine", (dir.path() / "flyvane.exe").string()}, env, dir.path() / "out.log",
                              dir.path() / "err.log");
    unsigned long window = 0;
    // Also stops when the process has died, so an early crash fails at once with its output
    // instead of after the full minute.
    ASSERT_TRUE(desktop_test::waitFor(
        [&] {
            window = x.findWindow(rc::app::kWindowTitle);
            return (window != 0 && x.windowState(window) == "Normal") || !flyvane.running();
        },
        60s));
    ASSERT_TRUE(flyvane.running()) << rc::test::readFile(dir.path() / "err.log") << rc::test::readFile(dir.path() / "out.log")
                                   << " exit " << flyvane.waitExit(1s).value_or(-1);
    ASSERT_TRUE(desktop_test::waitFor([&] { return desktop_test::httpGet(port, "/api/ping").status == 200; }, 20s));
    // The settings ask for the joystick, yet the status is false because the device has too few
    // buttons.
    EXPECT_NE(desktop_test::httpGet(port, "/api/status").body.find(R"("joystick":false)"), std::string::npos);

    // The switch is there and on, its reason in amber, the button under it:
    // the left column is scrolled down a notch at a time until all show.
    fs::create_directories(FLYVANE_SCREENSHOT_DIR);
    const fs::path shot = fs::path(FLYVANE_SCREENSHOT_DIR) / "windows-vjoy-set-up.png";
    desktop_test::RgbImage image;
    std::optional<std::pair<int, int>> mark;
    std::optional<std::pair<int, int>> button;
    // Wheel clicks go to whatever lies under the pointer, so it has to rest over the left column
    // first.
    x.x({"xdotool", "mousemove", "--window", std::to_string(window), "200", "300"});
    int notches = 0;
    desktop_test::waitFor(
        [&] {
            image = x.saveScreenshot(window, shot) ? desktop_test::loadRgb(shot) : desktop_test::RgbImage{};
            if (!image.width) {
                return false;
            }
            // Each search starts at the row of the previous find, which enforces the order switch,
            // reason, button from top to bottom. A missing one leaves those after it empty.
            mark = firstInLeftHalf(image, kCheckMarkPx);
            const auto amber = mark ? firstInLeftHalf(image, kAmberPx, mark->second) : std::nullopt;
            button = amber ? firstInLeftHalf(image, kButtonPx, amber->second) : std::nullopt;
            if (mark && button && countLeftBelow(image, kAmberPx, mark->second) > 300) {
                return true;
            }
            // Down one notch; past the end, back to the top.
            const bool restart = ++notches > 25;
            notches = restart ? 0 : notches;
            x.x({"xdotool", "click", "--repeat", restart ? "30" : "1", "--delay", "20", restart ? "4" : "5"});
            return false;
        },
        60s, 200ms);
    ASSERT_TRUE(mark) << "no ticked switch";
    ASSERT_TRUE(button) << "no \"Configurar vJoy\" under the line";
    // With no acquire so far, the single one expected later can only come after the click.
    const std::size_t acquiresBefore = fake.count("AcquireVJD");
    EXPECT_EQ(acquiresBefore, 0u);

    // The find is the button's topmost lime row, at its leftmost pixel there, so the offset moves
    // the click inside: a find at 40, 200 clicks 50, 205.
    x.x({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(button->first + 10),
         std::to_string(button->second + 5), "click", "1"});
    ASSERT_TRUE(desktop_test::waitFor([&] { return fs::exists(fake.configLog); }, 30s))
        << "vJoyConfig.exe did not run";
    std::string args = rc::test::readFile(fake.configLog);
    EXPECT_NE(args.find(" 1 -f -a x y z rx ry rz sl0 sl1 -b 32"), std::string::npos) << args;
    EXPECT_NE(args.find("vJoyConfig.exe"), std::string::npos) << args;
    // Tried again: the device is taken and shows the failsafe; green line.
    ASSERT_TRUE(desktop_test::waitFor([&] { return fake.count("AcquireVJD 1") == 1 && !fake.updates().empty(); }, 30s));
    EXPECT_TRUE(desktop_test::waitFor(
        [&] { return desktop_test::httpGet(port, "/api/status").body.find(R"("joystick":true)") != std::string::npos; },
        10s));
    const fs::path onShot = fs::path(FLYVANE_SCREENSHOT_DIR) / "windows-vjoy-on.png";
    EXPECT_TRUE(desktop_test::waitFor(
        [&] {
            image = x.saveScreenshot(window, onShot) ? desktop_test::loadRgb(onShot) : desktop_test::RgbImage{};
            // The switch's row from the earlier screenshot still holds, as nothing has scrolled
            // since.
            return image.width && countLeftBelow(image, kGreenPx, mark->second) > 100;
        },
        15s, 200ms))
        << "no green line";

    // A controller moves the sticks; closing the window leaves the failsafe.
    desktop_test::WebSocketClient controller;
    ASSERT_TRUE(controller.connect(port, "/ws/controller"));
    rc::server::ControlState moved;
    moved.axes[0] = 0.5f;
    // Mask 3 presses the first two buttons, so the final check for zero buttons shows a real
    // release.
    rc::server::setButtonMask(moved, 3);
    // Counted before sending, so a report that arrives at once is still seen as new.
    const std::size_t before = fake.updates().size();
    ASSERT_TRUE(controller.sendText(rc::server::encodeState(moved)));
    ASSERT_TRUE(desktop_test::waitFor([&] { return fake.updates().size() > before; }, 10s));
    // The window needs the focus before the key press, and --sync waits until it has it.
    x.x({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    x.x({"xdotool", "key", "--window", std::to_string(window), "alt+F4"});
    const std::optional<int> code = flyvane.waitExit(30s);
    ASSERT_TRUE(code.has_value()) << "the window did not close";
    EXPECT_EQ(*code, 0);
    // Read after the exit, so the log is complete and its last two lines are the release and the
    // unload.
    const std::vector<std::string> lines = fake.lines();
    ASSERT_GE(lines.size(), 3u);
    const wine::Update last = fake.updates().back();
    // The controller is still connected with its stick moved, so these values come from closing:
    // 16384 is the middle of 0 to 32767, and the third, the throttle, rests near its low end at 4.
    EXPECT_EQ(last.axes(), (std::array<std::int32_t, 8>{16384, 16384, 4, 16384, 16384, 16384, 16384, 16384}));
    EXPECT_EQ(last.buttons(), 0u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("RelinquishVJD 1 t=")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "unload");
    EXPECT_GE(fake.relinquishedAt() - last.micros, std::chrono::microseconds(rc::app::kJoystickFailsafeHold).count());
    // The prefix is shared with other tests, which expect to set this value themselves or find
    // none.
    wine::wineReg({"delete", wine::kKey, "/f"}, {{"DISPLAY", x.display()}});
    wine::waitForWineServer();  // the next window program starts a session of its own
}
