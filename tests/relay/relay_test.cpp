// The flyvane-relay executable: arguments, exit codes, console lines,
// settings file and signals.

#include "app/settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace rc::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kRelay = FLYVANE_RELAY_PATH;

constexpr auto kExitTimeout = 10s;

// The relay with its stdout and stderr on pipes.
struct Relay : Process {
    Relay(const fs::path& program, const std::vector<std::string>& args)
        : Process(argvOf(program, args), environmentWith(), Output::pipe(), Output::pipe()) {}

    static std::vector<std::string> argvOf(const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

struct Banner {
    std::vector<std::string> lines;
    std::uint16_t port = 0;
};

// Reads the lines up to the last game address; the port from the line the
// browser tests parse.
Banner readBanner(Relay& relay) {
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

}  // namespace

TEST(Relay, HelpExitsZero) {
    Relay relay(kRelay, {"--help"});
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_NE(relay.stdoutText().find("Uso: flyvane-relay"), std::string::npos);
    EXPECT_NE(relay.stdoutText().find("--port"), std::string::npos);
    EXPECT_TRUE(relay.stderrText().empty());
}

TEST(Relay, BadArgumentsExitTwoWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"}, {"--port", "70000"}, {"--port", "abc"}, {"--port"},
        {"--bind"},      {"--bind", "nowhere"}, {"--frobnicate"},  {"8765"},
    };
    for (const auto& args : cases) {
        Relay relay(kRelay, args);
        ASSERT_TRUE(relay.started());
        EXPECT_EQ(relay.waitExit(kExitTimeout), 2) << args[0];
        EXPECT_NE(relay.stderrText().find("flyvane-relay: "), std::string::npos) << args[0];
        EXPECT_TRUE(relay.stdoutText().empty()) << args[0];
    }
}

TEST(Relay, ServesPrintsItsAddressesAndStopsCleanlyOnSigterm) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_TRUE(relay.started());
    Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.stderrText();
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
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_EQ(game->waitClosed(), 1000);
    EXPECT_EQ(controller->waitClosed(), 1000);
}

TEST(Relay, SigintStopsItToo) {
    const std::uint16_t port = freePort();
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_NE(readBanner(relay).port, 0);
    relay.signal(SIGINT);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

TEST(Relay, NoUsablePortExitsOne) {
    // A literal address of no interface here: every candidate fails.
    Relay relay(kRelay, {"--bind", "203.0.113.1", "--port", "8765"});
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.waitExit(kExitTimeout), 1);
    EXPECT_NE(relay.stderrText().find("não foi possível iniciar o servidor"), std::string::npos) << relay.stderrText();
    EXPECT_TRUE(relay.stdoutText().empty());
}

TEST(Relay, ReadsTheSettingsBesideItAndOverridesWithoutSaving) {
    TempDir dir;
    const fs::path program = dir.path() / "flyvane-relay";
    fs::copy_file(kRelay, program);
    const std::uint16_t filePort = freePort();
    const fs::path settings = dir.path() / rc::app::kSettingsFileName;
    const std::string content = "bind_address=127.0.0.1\nport=" + std::to_string(filePort) + "\n";
    std::ofstream(settings, std::ios::binary) << content;

    {
        Relay relay(program, {});
        EXPECT_EQ(readBanner(relay).port, filePort);
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    }
    const std::uint16_t otherPort = freePort();
    {
        Relay relay(program, {"--port", std::to_string(otherPort)});
        Banner banner = readBanner(relay);
        EXPECT_EQ(banner.port, otherPort);
        EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + std::to_string(otherPort) + "/");
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    }
    EXPECT_EQ(readFile(settings), content);
}
