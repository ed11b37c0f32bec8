// The Windows build of `flyvane.exe` under Wine, in a private Xvfb server
// with openbox. Run after tools/build-windows, with FLYVANE_WINDOWS_EXE naming
// the executable and WINEPREFIX the Windows tests' own prefix, already made
// (tools/test does both); label "windows".

#include "app/gui/window_title.hpp"
#include "harness.hpp"
#include "flyvane/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = rc::app::kWindowTitle;
constexpr auto kStartTimeout = 60s;  // Wine starts its server on first use

std::vector<std::string> wineEnv(const XSession& x) {
    std::vector<std::string> env = x.env();
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");  // no Mono/Gecko installer prompts
    return env;
}

class WindowsUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv("FLYVANE_WINDOWS_EXE");
        ASSERT_TRUE(exe != nullptr && fs::exists(exe))
            << "FLYVANE_WINDOWS_EXE must name the cross-built flyvane.exe (tools/build-windows)";
        // Never the user's own ~/.wine, and never a prefix made by two copies at once.
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && fs::exists(fs::path(prefix) / ".flyvane-ready"))
            << "WINEPREFIX must name a prefix made by tests/support/wine_prefix.sh up";
        // A Wine session that a console program began has no display for a
        // window: the session must end first.
        run({"wineserver", "-w"}, environmentWith(), 60s);
        x = std::make_unique<XSession>();
        ASSERT_TRUE(x->ok()) << "Xvfb with openbox did not come up";
        port = freePortPair();
        ASSERT_NE(port, 0);
        program = dir.path() / "flyvane.exe";
        fs::copy_file(exe, program);
        writeFile(dir.path() / "flyvane-server.conf",
                  "bind_address=127.0.0.1\r\nport=" + std::to_string(port) + "\r\n");
    }

    std::unique_ptr<Process> startCopy(const std::string& name) {
        return std::make_unique<Process>(std::vector<std::string>{"wine", program.string()}, wineEnv(*x),
                                         dir.path() / (name + ".out"), dir.path() / (name + ".err"));
    }

    std::unique_ptr<XSession> x;
    TempDir dir;
    fs::path program;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(WindowsUnderWine, ServesPingAndASecondCopyRaisesTheFirstAndExits) {
    auto first = startCopy("first");
    unsigned long window = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            window = x->findWindow(kTitle);
            return (window != 0 && x->windowState(window) == "Normal") || !first->running();
        },
        kStartTimeout))
        << readFile(dir.path() / "first.err");
    ASSERT_TRUE(first->running()) << readFile(dir.path() / "first.err");

    HttpResult ping;
    ASSERT_TRUE(waitFor([&] { return (ping = httpGet(port, "/api/ping")).status == 200; }, 20s));
    EXPECT_EQ(ping.body, R"({"proto":1,"app":"flyvane-direct-connect","version":")" + std::string(rc::kVersion) + "\"}");

    // Minimised, the window sleeps between events; the program must still
    // answer: its server at once, and a second copy (below).
    x->x({"xdotool", "windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitFor([&] { return x->windowState(window) == "Iconic"; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(first->running());
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200);

    // A second copy: it hands over to the first and exits 0.
    const std::string settingsBefore = readFile(dir.path() / "flyvane-server.conf");

    auto second = startCopy("second");
    std::optional<int> code = second->waitExit(30s);
    ASSERT_TRUE(code.has_value()) << "the second copy kept running";
    EXPECT_EQ(*code, 0);
    // stderr is in text mode on Windows: the line ends in CR LF there.
    EXPECT_NE(readFile(dir.path() / "second.err").find("O Flyvane já está em execução.\r\n"), std::string::npos)
        << readFile(dir.path() / "second.err");
    EXPECT_EQ(readFile(dir.path() / "flyvane-server.conf"), settingsBefore);

    EXPECT_TRUE(waitFor([&] { return x->windowState(window) == "Normal"; }, 10s)) << x->windowState(window);
    EXPECT_TRUE(waitFor([&] { return x->activeWindow() == window; }, 10s));
    EXPECT_TRUE(first->running());
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200);
}

// A windowed program still answers --version on its standard output, and
// opens no window for it.
TEST_F(WindowsUnderWine, VersionIsPrintedWithoutAWindow) {
    const CommandResult version = run({"wine", program.string(), "--version"}, wineEnv(*x), 60s);
    EXPECT_EQ(version.exitCode, 0);
    std::string out = version.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    EXPECT_EQ(out, std::string(rc::kVersionLine));
    EXPECT_EQ(x->findWindow(kTitle), 0u);
}
