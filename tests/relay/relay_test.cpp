// The flyvane-relay executable: arguments, exit codes, console lines,
// settings file and signals.

#include "app/settings.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/test_relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

using namespace rc::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kRelay = FLYVANE_RELAY_PATH;

// A child process with its stdout and stderr on pipes.
class Child {
public:
    Child(const fs::path& program, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdoutFd = out[0];
        stderrFd = err[0];
    }

    ~Child() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(stdoutFd);
        ::close(stderrFd);
    }

    bool started() const { return pid > 0; }

    // The next stdout line (without "\n"); nothing at the end or timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = outBuffer.find('\n'); nl != std::string::npos) {
                std::string text = outBuffer.substr(0, nl);
                outBuffer.erase(0, nl + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !readSome(stdoutFd, outBuffer, left)) {
                return std::nullopt;
            }
        }
    }

    // Waits for the exit; the exit code, or -1 on timeout or a signal death.
    int wait(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exited = true;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void signal(int sig) { ::kill(pid, sig); }

    std::string allStdout() { return outBuffer; }
    std::string allStderr() { return errBuffer; }

private:
    static bool readSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void drain() {
        while (readSome(stdoutFd, outBuffer, 200ms)) {
        }
        while (readSome(stderrFd, errBuffer, 200ms)) {
        }
    }

    pid_t pid = -1;
    bool exited = false;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string outBuffer;
    std::string errBuffer;
};

std::uint16_t freePort() {
    for (int i = 0; i < 100; ++i) {
        rc::server::RelayService relay;
        if (relay.start("127.0.0.1", 0)) {
            std::uint16_t port = relay.port();
            relay.stop();
            // Leaves room for the relay's fallback to stay near.
            if (port < 65000) {
                return port;
            }
        }
    }
    return 0;
}

struct Banner {
    std::vector<std::string> lines;
    std::uint16_t port = 0;
};

// Reads the lines up to the last game address; the port from the line the
// browser tests parse.
Banner readBanner(Child& relay) {
    Banner banner;
    static const std::regex gameLine(R"(ws://127\.0\.0\.1:(\d+)/ws/game)");
    while (auto line = relay.line()) {
        banner.lines.push_back(*line);
        std::smatch m;
        if (line->rfind("Jogo (mesma máquina): ", 0) == 0 && std::regex_search(*line, m, gameLine)) {
            banner.port = static_cast<std::uint16_t>(std::stoi(m[1]));
        }
        if (line->rfind("Jogo (outro dispositivo): ", 0) == 0) {
            break;
        }
    }
    return banner;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "flyvane-relay-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Relay, HelpExitsZero) {
    Child relay(kRelay, {"--help"});
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.wait(), 0);
    EXPECT_NE(relay.allStdout().find("Uso: flyvane-relay"), std::string::npos);
    EXPECT_NE(relay.allStdout().find("--port"), std::string::npos);
    EXPECT_TRUE(relay.allStderr().empty());
}

TEST(Relay, BadArgumentsExitTwoWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"}, {"--port", "70000"}, {"--port", "abc"}, {"--port"},
        {"--bind"},      {"--bind", "nowhere"}, {"--frobnicate"},  {"8765"},
    };
    for (const auto& args : cases) {
        Child relay(kRelay, args);
        ASSERT_TRUE(relay.started());
        EXPECT_EQ(relay.wait(), 2) << args[0];
        EXPECT_NE(relay.allStderr().find("flyvane-relay: "), std::string::npos) << args[0];
        EXPECT_TRUE(relay.allStdout().empty()) << args[0];
    }
}

TEST(Relay, ServesPrintsItsAddressesAndStopsCleanlyOnSigterm) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Child relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_TRUE(relay.started());
    Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.allStderr();
    ASSERT_GE(banner.lines.size(), 4u);
    const std::string portText = std::to_string(port);
    EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + portText + "/");
    EXPECT_NE(banner.lines[1].find("█"), std::string::npos);  // the QR code follows
    EXPECT_EQ(banner.lines[banner.lines.size() - 2], "Jogo (mesma máquina): ws://127.0.0.1:" + portText + "/ws/game");
    EXPECT_EQ(banner.lines.back(), "Jogo (outro dispositivo): ws://127.0.0.1:" + portText + "/ws/game");

    auto game = WebSocketClient::connect(port, "/ws/game");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->nextText(), kNeutral);
    EXPECT_EQ(game->nextText(), kPresenceOff);
    auto controller = WebSocketClient::connect(port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(controllerMessage(21, 0.5f)));
    EXPECT_EQ(game->nextText(), kPresenceOn);
    EXPECT_EQ(game->nextText(), gameState(21, 0.5f));
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200u);

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0);
    EXPECT_EQ(game->waitClosed(), 1000);
    EXPECT_EQ(controller->waitClosed(), 1000);
}

TEST(Relay, SigintStopsItToo) {
    const std::uint16_t port = freePort();
    Child relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_NE(readBanner(relay).port, 0);
    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait(), 0);
}

TEST(Relay, NoUsablePortExitsOne) {
    // A literal address of no interface here: every candidate fails.
    Child relay(kRelay, {"--bind", "203.0.113.1", "--port", "8765"});
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.wait(), 1);
    EXPECT_NE(relay.allStderr().find("não foi possível iniciar o servidor"), std::string::npos) << relay.allStderr();
    EXPECT_TRUE(relay.allStdout().empty());
}

TEST(Relay, ReadsTheSettingsBesideItAndOverridesWithoutSaving) {
    TempDir dir;
    const fs::path program = dir.path / "flyvane-relay";
    fs::copy_file(kRelay, program);
    const std::uint16_t filePort = freePort();
    const fs::path settings = dir.path / rc::app::kSettingsFileName;
    const std::string content = "bind_address=127.0.0.1\nport=" + std::to_string(filePort) + "\n";
    std::ofstream(settings, std::ios::binary) << content;

    {
        Child relay(program, {});
        EXPECT_EQ(readBanner(relay).port, filePort);
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.wait(), 0);
    }
    const std::uint16_t otherPort = freePort();
    {
        Child relay(program, {"--port", std::to_string(otherPort)});
        Banner banner = readBanner(relay);
        EXPECT_EQ(banner.port, otherPort);
        EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + std::to_string(otherPort) + "/");
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.wait(), 0);
    }
    EXPECT_EQ(readFile(settings), content);
}


TEST(Relay, PrintsALineWhenANewAddressAppears) {
    rc::test::NetNamespace ns("flyvane-relay");
    if (!ns.ok()) {
        GTEST_SKIP() << "no network namespace (needs root and iproute2)";
    }
    // In a namespace of its own the relay starts with no network at all.
    Child relay("/usr/sbin/ip", {"netns", "exec", ns.id(), kRelay.string(), "--bind", "0.0.0.0", "--port", "8765"});
    ASSERT_TRUE(relay.started());
    const Banner banner = readBanner(relay);
    ASSERT_NE(banner.port, 0) << relay.allStderr();
    EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + std::to_string(banner.port) + "/");

    ASSERT_TRUE(ns.addInterface("flyv0", "192.168.77.5"));
    const std::string expected = "Novo endereço: http://192.168.77.5:" + std::to_string(banner.port) + "/ (flyv0)";
    std::optional<std::string> line = relay.line(20s);
    EXPECT_EQ(line.value_or("(nothing within 20 s)"), expected);

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0);
}
