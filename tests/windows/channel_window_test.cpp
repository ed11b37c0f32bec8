// The window of flyvane.exe under Wine, in a private Xvfb with openbox, with
// the real page in chromium as the phone (phone.js beside this file): the
// path that carries the states shows in the diagnostics' "Perdidos" row and
// in the channel's line, read off screenshots by tesseract; a channel that
// never opens while the WebSocket flies brings the firewall hint.

#include "app/gui/view.hpp"
#include "app/gui/window_title.hpp"
#include "tests/desktop/harness.hpp"
#include "tests/windows/wine_vjoy.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace wine = rc::test::wine;

namespace {

// The phone: phone.js in chromium, ended (and its browser closed) on every path.
struct Phone {
    std::unique_ptr<rc::test::Process> process;

    Phone(std::uint16_t port, const std::vector<std::string>& flags, const fs::path& errLog) {
        std::vector<std::string> argv{"node", std::string(FLYVANE_SOURCE_DIR) + "/tests/windows/phone.js",
                                      "http://127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        process = std::make_unique<rc::test::Process>(argv, rc::test::environmentWith(), rc::test::Output::pipe(),
                                                      errLog);
    }
    ~Phone() {
        process->signal(SIGTERM);
        process->waitExit(20s);
    }
    // True once it printed `what`.
    bool saw(const std::string& what, std::chrono::milliseconds timeout) {
        while (auto line = process->line(timeout)) {
            if (*line == what) {
                return true;
            }
        }
        return false;
    }
};

// The window as tesseract reads it, one line of text per line.
std::string readWindow(desktop_test::XSession& x, unsigned long window, const fs::path& shot) {
    if (!x.saveScreenshot(window, shot)) {
        return {};
    }
    return rc::test::run({"tesseract", shot.string(), "-"}, rc::test::environmentWith(), 60s).out;
}

class ChannelWindowUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && fs::exists(fs::path(prefix) / ".flyvane-ready"))
            << "WINEPREFIX must name a prefix made by tests/support/wine_prefix.sh up";
        const char* packaged = std::getenv("FLYVANE_WINDOWS_EXE");
        const fs::path exe = packaged ? fs::path(packaged) : wine::kWindowsBuild / "bin" / "flyvane.exe";
        ASSERT_TRUE(fs::exists(exe)) << exe;
        // A Wine session that a console program began has no display for a window.
        wine::waitForWineServer();
        x = std::make_unique<desktop_test::XSession>();
        ASSERT_TRUE(x->ok()) << "Xvfb with openbox did not come up";
        port = desktop_test::freePortPair();
        ASSERT_NE(port, 0);
        fs::copy_file(exe, dir.path() / "flyvane.exe");
        rc::test::writeFile(dir.path() / "flyvane-server.conf",
                            "bind_address=127.0.0.1\r\nport=" + std::to_string(port) + "\r\npairing=off\r\n");
        std::vector<std::string> env = x->env();
        env.push_back("WINEDEBUG=-all");
        env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
        flyvane = std::make_unique<rc::test::Process>(std::vector<std::string>{"wine", (dir.path() / "flyvane.exe").string()},
                                                      env, dir.path() / "out.log", dir.path() / "err.log");
        ASSERT_TRUE(desktop_test::waitFor(
            [&] {
                window = x->findWindow(rc::app::kWindowTitle);
                return (window != 0 && x->windowState(window) == "Normal") || !flyvane->running();
            },
            60s));
        ASSERT_TRUE(flyvane->running()) << rc::test::readFile(dir.path() / "err.log");
        ASSERT_TRUE(desktop_test::waitFor([&] { return desktop_test::httpGet(port, "/api/ping").status == 200; }, 20s));
        // Tall enough for the diagnostics under the other panels.
        x->x({"xdotool", "windowsize", "--sync", std::to_string(window), "1200", "790"});
        fs::create_directories(FLYVANE_SCREENSHOT_DIR);
    }
    void TearDown() override {
        if (flyvane && flyvane->running()) {
            x->x({"xdotool", "windowactivate", "--sync", std::to_string(window)});
            x->x({"xdotool", "key", "--window", std::to_string(window), "alt+F4"});
            if (!flyvane->waitExit(30s)) {
                flyvane->signal(SIGKILL);
                flyvane->waitExit(10s);
            }
        }
        wine::waitForWineServer();
    }

    // Waits until the window's text matches every pattern; the last text read.
    std::string waitForText(const std::vector<std::regex>& patterns, const std::string& name,
                            std::chrono::milliseconds timeout) {
        const fs::path shot = fs::path(FLYVANE_SCREENSHOT_DIR) / (name + ".png");
        std::string text;
        desktop_test::waitFor(
            [&] {
                text = readWindow(*x, window, shot);
                for (const std::regex& p : patterns) {
                    if (!std::regex_search(text, p)) {
                        return false;
                    }
                }
                return true;
            },
            timeout, 500ms);
        return text;
    }

    std::string status() { return desktop_test::httpGet(port, "/api/status").body; }

    std::unique_ptr<desktop_test::XSession> x;
    rc::test::TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<rc::test::Process> flyvane;
    unsigned long window = 0;
};

// As tesseract reads them: any case (it takes some capitals for small
// letters), the share and the dot between loosely (a 0 may come as an 8).
const auto kRead = std::regex::ECMAScript | std::regex::icase;
const std::regex kChannelUp(R"(Canal\s+de\s+dados\s+aberto)", kRead);
const std::regex kGivenUp(R"(Canal\s+de\s+dados\s+abandonado)", kRead);
const std::regex kLostOverChannel(R"(Perdidos\s+\S+\s+\S+\s+canal\s+de\s+dados)", kRead);
const std::regex kLostOverSocket(R"(Perdidos\s+\S+\s+\S+\s+WebSocket)", kRead);
const std::regex kHint(R"(Firewall\s+do\s+Windows)", kRead);

}  // namespace

TEST_F(ChannelWindowUnderWine, ThePathInUseShowsInTheDiagnosticsAndTheChannelLine) {
    {
        Phone phone(port, {}, dir.path() / "phone.err");
        ASSERT_TRUE(phone.saw("channel", 60s)) << rc::test::readFile(dir.path() / "phone.err");
        EXPECT_TRUE(desktop_test::waitFor([&] { return status().find(R"("path":"dataChannel")") != std::string::npos; },
                                          20s))
            << status();
        const std::string text = waitForText({kChannelUp, kLostOverChannel}, "windows-channel-open", 60s);
        EXPECT_TRUE(std::regex_search(text, kChannelUp)) << text;
        EXPECT_TRUE(std::regex_search(text, kLostOverChannel)) << text;
        EXPECT_FALSE(std::regex_search(text, kHint)) << text;
    }
    // A phone without WebRTC: the row names the WebSocket.
    ASSERT_TRUE(desktop_test::waitFor([&] { return status().find(R"("controllers":0)") != std::string::npos; }, 20s));
    Phone phone(port, {"--without-webrtc"}, dir.path() / "phone2.err");
    ASSERT_TRUE(phone.saw("open", 60s)) << rc::test::readFile(dir.path() / "phone2.err");
    const std::string text = waitForText({kLostOverSocket}, "windows-websocket", 60s);
    EXPECT_TRUE(std::regex_search(text, kLostOverSocket)) << text;
    EXPECT_TRUE(desktop_test::waitFor([&] { return status().find(R"("path":"webSocket")") != std::string::npos; }, 10s))
        << status();
}

TEST_F(ChannelWindowUnderWine, AChannelThatNeverOpensBringsTheFirewallHintWhileTheWebSocketFlies) {
    Phone phone(port, {"--no-udp"}, dir.path() / "phone.err");
    ASSERT_TRUE(phone.saw("open", 60s)) << rc::test::readFile(dir.path() / "phone.err");
    // The relay gives the answered offer up; the hint follows 15 s after it
    // was answered, and the states fly over the WebSocket all along.
    const std::string text = waitForText({kHint, kGivenUp, kLostOverSocket},
                                         "windows-channel-blocked",
                                         std::chrono::milliseconds(rc::app::kChannelHintDelayMs) + 45s);
    EXPECT_TRUE(std::regex_search(text, kHint)) << text;
    EXPECT_TRUE(std::regex_search(text, kGivenUp)) << text;
    EXPECT_TRUE(std::regex_search(text, kLostOverSocket)) << text;
    EXPECT_NE(status().find(R"("path":"webSocket")"), std::string::npos) << status();
    EXPECT_NE(status().find(R"("controllers":1)"), std::string::npos) << status();
}
