// The flyvane-relay executable: arguments, exit codes, console lines,
// settings file and signals.

#include "app/core/joystick.hpp"
#include "app/core/pairing_notice.hpp"
#include "app/relay/relay_cli.hpp"
#include "app/core/settings.hpp"
#include "server/pairing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/test_relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <algorithm>
#include <thread>

using namespace rc::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kRelay = FLYVANE_RELAY_PATH;

constexpr auto kExitTimeout = 10s;

// The relay with its stdout and stderr on pipes. Pairing is off unless the
// arguments say otherwise, so that plain test controllers may drive; the
// pairing tests pass --pairing on.
struct Relay : Process {
    Relay(const fs::path& program, const std::vector<std::string>& args, const ChildOptions& options = {})
        : Process(argvOf(program, args), environmentWith(), Output::pipe(), Output::pipe(), options) {}

    static std::vector<std::string> argvOf(const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program.string()};
        if (program.filename() == "flyvane-relay") {
            argv.insert(argv.end(), {"--pairing", "off"});  // a later --pairing wins
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

struct Banner {
    std::string settingsLine;  // the line before the banner
    std::vector<std::string> lines;
    std::uint16_t port = 0;
};

// Reads the lines up to the last game address; the port from the line the
// browser tests parse.
Banner readBanner(Process& relay) {
    Banner banner;
    static const std::regex gameLine(R"(ws://127\.0\.0\.1:(\d+)/ws/game)");
    while (auto line = relay.line()) {
        if (banner.lines.empty() && banner.settingsLine.empty() && line->starts_with("Configurações: ")) {
            banner.settingsLine = *line;
            continue;
        }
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

// Another program on the UDP port's number: the channel takes another port,
// and the relay says which, since a firewall rule for the ports misses it.
TEST(Relay, SaysWhichUdpPortTheChannelTookWhenItsOwnIsHeld) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const int squatter = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(squatter, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{squatter};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_TRUE(relay.started());
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();
    const std::optional<std::string> line = relay.line();
    ASSERT_TRUE(line) << relay.stderrText();
    const std::regex expected("Canal de dados: UDP na porta (\\d+), pois a " + std::to_string(port) + " está ocupada; .*");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, expected)) << *line;
    EXPECT_NE(std::stoi(m[1]), port);

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// With stdout on a pipe there is no status line redrawn every second: one
// line when presence comes and one when it goes, with the figures.
TEST(Relay, OffATerminalALineOnlyWhenPresenceChanges) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();
    {
        auto controller = WebSocketClient::connect(port, "/ws/controller");
        ASSERT_TRUE(controller);
        ASSERT_TRUE(controller->send(controllerMessage(1)));
        ASSERT_TRUE(controller->send(controllerMessage(2)));
        const auto on = relay.line();
        ASSERT_TRUE(on);
        EXPECT_EQ(on->rfind("Controle conectado · 1 controle · 0 jogos · ", 0), 0u) << *on;
        EXPECT_NE(on->find(" · latência "), std::string::npos) << *on;
        EXPECT_NE(on->find(" · maior intervalo "), std::string::npos) << *on;
    }
    // The controller has gone. On a slow machine the 800 ms silence may end
    // presence before the close does; either way it is one line.
    const auto off = relay.line();
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->rfind("Controle aguardando · 0 controles · 0 jogos · ", 0) == 0 ||
                off->rfind("Controle aguardando · 1 controle · 0 jogos · ", 0) == 0)
        << *off;
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    // Nothing more was written meanwhile.
    EXPECT_EQ(relay.line(), std::nullopt);
}

// On a terminal (a pseudo-terminal from script(1)) the status line is
// redrawn in place every second: a carriage return, no line feed.
TEST(Relay, OnATerminalTheStatusLineIsRedrawnInPlace) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string command = kRelay.string() + " --pairing off --bind 127.0.0.1 --port " + std::to_string(port);
    Process relay({"script", "-qfec", command, "/dev/null"}, environmentWith(), Output::pipe(),
                  Output::pipe());
    ASSERT_TRUE(relay.started());
    const auto seen = [&](const std::string& text, int times) {
        return eventually(
            [&] {
                relay.readToEnd(50ms);
                std::size_t n = 0;
                for (auto at = relay.stdoutText().find(text); at != std::string::npos;
                     at = relay.stdoutText().find(text, at + 1)) {
                    ++n;
                }
                return n >= static_cast<std::size_t>(times);
            },
            15s, 50ms);
    };
    const std::string idle = "\r0 controles · 0 jogos · 0 Hz · latência — · maior intervalo —";
    EXPECT_TRUE(seen(idle, 2)) << relay.stdoutText();
    EXPECT_EQ(relay.stdoutText().find("maior intervalo —\n"), std::string::npos) << "a line feed after the status";

    auto controller = WebSocketClient::connect(port, "/ws/controller");
    ASSERT_TRUE(controller);
    for (std::uint32_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(controller->send(controllerMessage(i % 2 + 1)));
        std::this_thread::sleep_for(20ms);
    }
    // The round trip comes with the first ping, a second after connecting.
    EXPECT_TRUE(seen("\r1 controle · 0 jogos · ", 1)) << relay.stdoutText();
    const std::regex measured("\r1 controle · 0 jogos · \\d+ Hz · latência \\d+ ms · maior intervalo \\d+ ms");
    EXPECT_TRUE(eventually([&] {
        relay.readToEnd(50ms);
        return std::regex_search(relay.stdoutText(), measured);
    }, 15s, 50ms)) << relay.stdoutText();
    relay.signal(SIGTERM);  // script ends the relay with it
    EXPECT_TRUE(relay.waitExit(kExitTimeout).has_value());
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

namespace {

// Resident memory of a process in kB, from /proc; 0 when unreadable.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// A TCP connection to the relay from a chosen loopback source address.
int connectFrom(const char* source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (EOF or reset) by the deadline.
bool closedByServer(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(Relay, NoRequestGrowsItsMemory) {
    // Beast bounds the header block and declared chunk sizes, but not a
    // chunk line, its extensions or a trailer; a body is never read at all.
    struct Case {
        const char* what;
        std::string head;
        char filler;
    };
    const Case cases[] = {
        {"chunk extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;", 'e'},
        {"trailer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", 't'},
        {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 'b'},
        {"header line", "GET / HTTP/1.1\r\nX-Long: ", 'h'},
    };
    const std::uint16_t port = freePort();
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_EQ(readBanner(relay).port, port);
    const long before = residentKb(relay.pid());
    ASSERT_GT(before, 0);

    const std::string chunk(64 * 1024, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several at once, as an attacker would.
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i) {
            int fd = connectFrom("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.head.size()));
            fds.push_back(fd);
        }
        // Up to 16 MB each, until the server stops taking them.
        const std::string filler(chunk.size(), c.filler);
        std::size_t sent = 0;
        bool refused = false;
        while (sent < 16u * 1024 * 1024 && !refused) {
            for (int fd : fds) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 2000) <= 0 || ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) <= 0) {
                    refused = true;
                }
            }
            sent += filler.size();
        }
        EXPECT_TRUE(refused) << "the server kept reading " << sent << " bytes";
        EXPECT_LT(residentKb(relay.pid()) - before, 8 * 1024);
        for (int fd : fds) {
            ::close(fd);
        }
    }
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200u);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

TEST(Relay, OneHostCannotTakeEveryConnection) {
    // Under a usual desktop session's descriptor limit, one host opens far
    // more connections than it may keep; another host is still served.
    const std::uint16_t port = freePort();
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)}, ChildOptions{.openFiles = 1024});
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();

    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        int fd = connectFrom("127.0.0.2", port);
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    // Past the cap each is closed at once; the first 64 stay. A busy
    // machine may take a while to accept them all.
    ASSERT_GT(flood.size(), 200u);
    std::vector<bool> closed(flood.size(), false);
    std::size_t open = flood.size();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open > 64 && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            if (!closed[i] && closedByServer(flood[i], 0ms)) {
                closed[i] = true;
                --open;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(open, 64u);
    // Those that stayed are still served.
    for (std::size_t i = 0; i < flood.size(); ++i) {
        if (!closed[i]) {
            EXPECT_FALSE(closedByServer(flood[i], 0ms));
        }
    }

    int other = connectFrom("127.0.0.3", port);
    ASSERT_GE(other, 0);
    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(other, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    pollfd p{other, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ::close(other);
    auto controller = WebSocketClient::connect(port, "/ws/controller");
    EXPECT_TRUE(controller);
    for (int fd : flood) {
        ::close(fd);
    }
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

TEST(Relay, StopsPromptlyWhileBusy) {
    // A signal may arrive while every thread is deep in its work; the stop
    // must not depend on which thread the system hands it to.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = freePort();
        Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
        ASSERT_EQ(readBanner(relay).port, port);
        auto game = WebSocketClient::connect(port, "/ws/game");
        auto controller = WebSocketClient::connect(port, "/ws/controller");
        ASSERT_TRUE(game && controller);
        for (std::uint32_t i = 0; i < 200; ++i) {
            ASSERT_TRUE(controller->send(controllerMessage(i)));
        }
        relay.signal(round % 2 == 0 ? SIGTERM : SIGINT);
        EXPECT_EQ(relay.waitExit(20s), 0);
    }
}

namespace {

// One run of `--record file` in which a controller sends `buttons` once,
// some time after the start; exit 0 once the file holds that state.
void recordOnce(const fs::path& file, std::uint32_t buttons) {
    const std::uint16_t port = freePort();
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port), "--record", file.string()});
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();
    // Whatever runs late, this state's time is past that of the first lines.
    std::this_thread::sleep_for(100ms);
    auto controller = WebSocketClient::connect(port, "/ws/controller");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(controllerMessage(buttons)));
    ASSERT_TRUE(eventually([&] { return readFile(file).find(gameState(buttons)) != std::string::npos; }, 10s, 20ms))
        << readFile(file);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// The "t" of each line, in order.
std::vector<long> lineTimes(const std::string& text) {
    std::vector<long> times;
    static const std::regex time(R"(^\{"t":(\d+),)");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        times.push_back(std::regex_search(line, m, time) ? std::stol(m[1]) : -1);
    }
    return times;
}

}  // namespace

// --help promises that an existing file is replaced: a second recording into
// the same file leaves that recording alone, one that --replay plays.
TEST(Relay, RecordingIntoAnExistingFileReplacesIt) {
    TempDir dir;
    const fs::path file = dir.path() / "session.jsonl";
    recordOnce(file, 1111);
    ASSERT_FALSE(HasFatalFailure());
    recordOnce(file, 2222);
    ASSERT_FALSE(HasFatalFailure());

    const std::string text = readFile(file);
    EXPECT_EQ(text.find(gameState(1111)), std::string::npos) << "the first recording is still there:\n" << text;
    EXPECT_NE(text.find(gameState(2222)), std::string::npos) << text;
    const std::vector<long> times = lineTimes(text);
    ASSERT_FALSE(times.empty());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()) && times.front() >= 0) << "\"t\" goes backwards:\n" << text;

    // The relay takes it and plays it to a game.
    const std::uint16_t port = freePort();
    Relay replay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port), "--replay", file.string()});
    const Banner banner = readBanner(replay);
    if (banner.port != port) {
        replay.waitExit(kExitTimeout);  // for its message
    }
    ASSERT_EQ(banner.port, port) << "--replay refused it: " << replay.stderrText();
    auto game = WebSocketClient::connect(port, "/ws/game");
    ASSERT_TRUE(game);
    bool played = false;
    eventually([&] {
        const auto message = game->nextText(200ms);
        return played = message == gameState(2222);
    }, 10s, 1ms);
    EXPECT_TRUE(played);
    replay.signal(SIGTERM);
    EXPECT_EQ(replay.waitExit(kExitTimeout), 0);
}

TEST(Relay, PrintsALineWhenANewAddressAppears) {
    rc::test::NetNamespace ns("flyvane-relay");
    if (!ns.ok()) {
        GTEST_SKIP() << "no network namespace (needs root and iproute2)";
    }
    // In a namespace of its own the relay starts with no network at all.
    Relay relay("/usr/sbin/ip",
                {"netns", "exec", ns.id(), kRelay.string(), "--pairing", "off", "--bind", "0.0.0.0", "--port", "8765"});
    ASSERT_TRUE(relay.started());
    const Banner banner = readBanner(relay);
    ASSERT_NE(banner.port, 0) << relay.stderrText();
    EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + std::to_string(banner.port) + "/");

    ASSERT_TRUE(ns.addInterface("flyv0", "192.168.77.5"));
    const std::string expected = "Novo endereço: http://192.168.77.5:" + std::to_string(banner.port) + "/ (flyv0)";
    std::optional<std::string> line = relay.line(20s);
    EXPECT_EQ(line.value_or("(nothing within 20 s)"), expected);

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// ---- pairing ---------------------------------------------------------------------

namespace {

// A copy of the relay with a settings file of its own beside it.
struct PairingInstall {
    TempDir dir;
    fs::path program = dir.path() / "flyvane-relay";
    fs::path settings = dir.path() / rc::app::kSettingsFileName;
    explicit PairingInstall(const std::string& content) {
        fs::copy_file(kRelay, program);
        writeFile(settings, content);
    }
};

std::string codeInBanner(const Banner& banner) {
    for (const std::string& line : banner.lines) {
        if (line.starts_with("Código de pareamento: ")) {
            return line.substr(std::string("Código de pareamento: ").size());
        }
    }
    return {};
}

// The close code a controller with `code` (nothing: none) gets, or nothing
// while it stays open.
std::optional<std::uint16_t> refusal(std::uint16_t port, const std::optional<std::string>& code) {
    auto c = WebSocketClient::connect(port, code ? "/ws/controller?code=" + *code : "/ws/controller");
    if (!c) {
        return 0;
    }
    return c->waitClosed(1s);
}

// The same for a controller that brings the secret.
std::optional<std::uint16_t> secretRefusal(std::uint16_t port, const std::string& secret) {
    auto c = WebSocketClient::connect(port, "/ws/controller?secret=" + secret);
    if (!c) {
        return 0;
    }
    return c->waitClosed(1s);
}

// The value of `key=` in a settings text; empty when none.
std::string settingIn(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

// Pairing on by default: a file without a code gets one, saved; the banner
// and the QR address carry it; only it lets a controller in; games and the
// discovery answer never need it.
TEST(Relay, PairingOnByDefaultWithTheCodeInTheBannerAndTheQrAddress) {
    const std::uint16_t port = freePort();
    PairingInstall install("bind_address=127.0.0.1\nport=" + std::to_string(port) + "\n");
    Relay relay(install.program, {"--pairing", "on"});
    const Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.stderrText();
    const std::string code = codeInBanner(banner);
    ASSERT_TRUE(rc::server::isPairingCode(code)) << code;
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/#" + code;
    EXPECT_EQ(banner.lines.front(), "Interface do controle: " + address);
    EXPECT_EQ(std::vector<std::string>(banner.lines.begin() + 1, banner.lines.begin() + 1 +
                                                                     static_cast<long>(rc::app::qrHalfBlockLines(address).size())),
              rc::app::qrHalfBlockLines(address));
    EXPECT_NE(readFile(install.settings).find("pairing_code=" + code + "\n"), std::string::npos);
    // The secret is made and kept beside the code, and lets a controller
    // in; a pipe is a log, and never gets it.
    const std::string secret = settingIn(readFile(install.settings), "pairing_secret");
    ASSERT_TRUE(rc::server::isPairingSecret(secret)) << readFile(install.settings);
    EXPECT_EQ(secretRefusal(port, secret), std::nullopt);
    EXPECT_EQ(relay.stdoutText().find(secret), std::string::npos) << relay.stdoutText();

    auto game = WebSocketClient::connect(port, "/ws/game");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->nextText(), kNeutral);
    EXPECT_EQ(game->nextText(), kPresenceOff);
    EXPECT_EQ(httpGet(port, "/api/ping").status, 200u);
    std::string lower = code;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string other = code == "AAAAAA" ? "BBBBBB" : "AAAAAA";
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::optional<std::uint16_t> closed;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 4401},
        {"wrong", other, 4401},
        {"wrong case", lower, std::nullopt},
        {"right", code, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(port, c.code), c.closed) << c.name;
    }
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_EQ(relay.stdoutText().find(secret), std::string::npos) << relay.stdoutText();
    EXPECT_EQ(relay.stderrText().find(secret), std::string::npos) << relay.stderrText();

    // The same code and secret next time: the phone that scanned it stays paired.
    Relay again(install.program, {"--pairing", "on"});
    EXPECT_EQ(codeInBanner(readBanner(again)), code);
    EXPECT_EQ(settingIn(readFile(install.settings), "pairing_secret"), secret);
    EXPECT_EQ(secretRefusal(port, secret), std::nullopt);
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(kExitTimeout), 0);
}

// On a terminal, where a person reads it, the address and its QR code carry
// the secret beside the code, so that the phone that scans it is let in
// whatever the guessing on the network.
TEST(Relay, OnATerminalTheAddressAndQrCodeCarryTheSecret) {
    const std::uint16_t port = freePort();
    const std::string secret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
    PairingInstall install("bind_address=127.0.0.1\nport=" + std::to_string(port) +
                           "\npairing_code=K7M2QP\npairing_secret=" + secret + "\n");
    const std::string command = install.program.string() + " --pairing on";
    Process relay({"script", "-qfec", command, "/dev/null"}, environmentWith(), Output::pipe(), Output::pipe());
    ASSERT_TRUE(relay.started());
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/#K7M2QP-" + secret;
    EXPECT_TRUE(eventually(
        [&] {
            relay.readToEnd(50ms);
            return relay.stdoutText().find("Jogo (outro dispositivo)") != std::string::npos;
        },
        15s, 50ms))
        << relay.stdoutText();
    EXPECT_NE(relay.stdoutText().find("Interface do controle: " + address + "\r\n"), std::string::npos)
        << relay.stdoutText();
    std::string qr;
    for (const std::string& line : rc::app::qrHalfBlockLines(address)) {
        qr += line + "\r\n";
    }
    EXPECT_NE(relay.stdoutText().find(qr), std::string::npos) << "the QR code of the address with the secret";
    EXPECT_NE(relay.stdoutText().find("Código de pareamento: K7M2QP\r\n"), std::string::npos);
    EXPECT_EQ(secretRefusal(port, secret), std::nullopt);
    relay.signal(SIGTERM);  // script ends the relay with it
    EXPECT_TRUE(relay.waitExit(kExitTimeout).has_value());
}

TEST(Relay, NewCodeReplacesTheSavedCodeAndTheOldOneNoLongerHolds) {
    const std::uint16_t port = freePort();
    PairingInstall install("bind_address=127.0.0.1\nport=" + std::to_string(port) +
                           "\npairing_code=K7M2QP\npairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ234\n");
    Relay relay(install.program, {"--pairing", "on", "--new-code"});
    const Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.stderrText();
    const std::string code = codeInBanner(banner);
    ASSERT_TRUE(rc::server::isPairingCode(code)) << code;
    EXPECT_NE(code, "K7M2QP");
    EXPECT_NE(readFile(install.settings).find("pairing_code=" + code + "\n"), std::string::npos);
    EXPECT_EQ(refusal(port, std::string("K7M2QP")), 4401);
    EXPECT_EQ(refusal(port, code), std::nullopt);
    // The secret is made anew with it: the old one opens nothing.
    const std::string secret = settingIn(readFile(install.settings), "pairing_secret");
    ASSERT_TRUE(rc::server::isPairingSecret(secret)) << readFile(install.settings);
    EXPECT_NE(secret, "ABCDEFGHJKMNPQRSTUVWXYZ234");
    EXPECT_EQ(secretRefusal(port, "ABCDEFGHJKMNPQRSTUVWXYZ234"), 4401);
    EXPECT_EQ(secretRefusal(port, secret), std::nullopt);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// Five wrong codes from one address, then a wait of 10 s for that address,
// the right code included; after it, the right code drives.
TEST(Relay, FiveWrongCodesMakeAnAddressWaitTenSeconds) {
    const std::uint16_t port = freePort();
    PairingInstall install("bind_address=127.0.0.1\nport=" + std::to_string(port) + "\npairing_code=K7M2QP\n");
    Relay relay(install.program, {"--pairing", "on"});
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(refusal(port, std::string("AAAAAA")), 4401) << i;
    }
    const auto fifth = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal(port, std::string("AAAAAA")), 4429);
    EXPECT_EQ(refusal(port, std::string("K7M2QP")), 4429);
    // The wait ends: polled, on a busy machine, no sooner than 10 s after the fifth.
    std::optional<std::uint16_t> outcome = 4429;
    EXPECT_TRUE(eventually([&] { return !(outcome = refusal(port, std::string("K7M2QP"))).has_value(); }, 30s, 500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - fifth, 10s - 100ms);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// Wrong codes from three addresses at once spend the whole server's budget:
// one line says someone is trying codes, once for the burst however long it
// lasts; a phone with the right code gets in once the budget has room again.
TEST(Relay, ABurstOfGuessingGetsOneLine) {
    const std::uint16_t port = freePort();
    PairingInstall install("bind_address=127.0.0.1\nport=" + std::to_string(port) + "\npairing_code=K7M2QP\n");
    Relay relay(install.program, {"--pairing", "on"});
    ASSERT_EQ(readBanner(relay).port, port) << relay.stderrText();
    const auto from = [&](const char* address, const std::string& code) {
        WebSocketClient::Options options;
        options.localAddress = address;
        return WebSocketClient::connect(port, "/ws/controller?code=" + code, options);
    };
    // Fifteen wrong codes, more than the budget holds and refills meanwhile.
    std::vector<std::unique_ptr<WebSocketClient>> guesses;
    for (unsigned i = 0; i < rc::server::kPairingTries; ++i) {
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            guesses.push_back(from(address, "AAAAAA"));
            ASSERT_TRUE(guesses.back());
        }
    }
    const auto notice = relay.line();
    ASSERT_TRUE(notice) << relay.stdoutText();
    EXPECT_EQ(*notice, rc::app::kGuessingNotice);
    // More of the same burst, over several of the relay's looks.
    for (int i = 0; i < 5; ++i) {
        guesses.push_back(from("127.0.0.3", "BBBBBB"));
        std::this_thread::sleep_for(100ms);
    }
    std::unique_ptr<WebSocketClient> phone;
    ASSERT_TRUE(eventually(
        [&] {
            auto c = from("127.0.0.3", "K7M2QP");
            if (!c || c->waitClosed(1s)) {
                return false;
            }
            phone = std::move(c);
            return true;
        },
        30s, 200ms));
    ASSERT_TRUE(phone->send(controllerMessage(1)));
    // The next line is the phone's: no second notice came for the burst.
    const auto on = relay.line();
    ASSERT_TRUE(on);
    EXPECT_EQ(on->rfind("Controle conectado · ", 0), 0u) << *on;
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}

// --pairing off holds for that run only: anyone drives, the banner says so
// and the file is left as it was.
TEST(Relay, PairingOffForOneRun) {
    const std::uint16_t port = freePort();
    const std::string content = "bind_address=127.0.0.1\nport=" + std::to_string(port) + "\n";
    PairingInstall install(content);
    Relay relay(install.program, {});  // the test launcher's default: --pairing off
    const Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.stderrText();
    EXPECT_EQ(banner.lines.front(), "Interface do controle: http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_NE(std::find(banner.lines.begin(), banner.lines.end(), rc::app::pairingOffLine()), banner.lines.end());
    EXPECT_EQ(codeInBanner(banner), "");
    EXPECT_EQ(refusal(port, std::nullopt), std::nullopt);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_EQ(readFile(install.settings), content);
}

// ---- version and the settings file's place -------------------------------------

TEST(Relay, VersionPrintsTheProjectsVersion) {
    Relay relay(kRelay, {"--version"});
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_EQ(relay.stdoutText(), "flyvane " FLYVANE_PROJECT_VERSION "\n");
    EXPECT_TRUE(relay.stderrText().empty());
}

namespace {

constexpr uid_t kNobody = 65534;

// A copy of the relay in a folder it cannot write to, run as an unprivileged
// user (as root every folder is writable) with its own HOME and
// XDG_CONFIG_HOME.
struct ReadOnlyInstall {
    TempDir root;
    fs::path bin, home, xdg, program;

    ReadOnlyInstall() {
        bin = root.path() / "bin";
        home = root.path() / "home";
        xdg = root.path() / "xdg";
        program = bin / "flyvane-relay";
        fs::create_directories(bin);
        fs::create_directories(home);
        fs::create_directories(xdg);
        fs::copy_file(kRelay, program);
        // The unprivileged user walks in and runs it, writes only its own folders.
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        if (::geteuid() == 0) {
            for (const fs::path& mine : {home, xdg}) {
                EXPECT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0) << mine;
            }
        }
    }

    ~ReadOnlyInstall() { fs::permissions(bin, fs::perms::owner_all); }

    void lockBin() const {
        fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }

    // Runs it until it serves, then stops it; the banner's lines, then the
    // settings line.
    std::vector<std::string> serveOnce(const EnvChanges& env, std::uint16_t* portOut = nullptr,
                                       const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        argv.push_back(program.string());
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process relay(argv, environmentWith(env), Output::pipe(), Output::pipe());
        Banner banner = readBanner(relay);
        EXPECT_NE(banner.port, 0) << relay.stderrText();
        if (portOut != nullptr) {
            *portOut = banner.port;
        }
        std::vector<std::string> lines = banner.lines;
        lines.push_back(banner.settingsLine);  // last, where the checks below look
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.waitExit(kExitTimeout), 0) << relay.stderrText();
        return lines;
    }
};

bool canDropPrivileges() {
    return ::geteuid() != 0 ||
           run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}, environmentWith()).exitCode == 0;
}

}  // namespace

TEST(Relay, AReadOnlyCopySavesAndReadsItsSettingsInTheUsersFolder) {
    if (!canDropPrivileges()) {
        GTEST_SKIP() << "setpriv cannot switch to an unprivileged user here";
    }
    ReadOnlyInstall install;
    install.lockBin();
    const std::string port = std::to_string(freePort());

    // XDG_CONFIG_HOME set: the file goes there, in a folder made for it.
    const fs::path file = install.xdg / "flyvane" / rc::app::kSettingsFileName;
    std::vector<std::string> lines =
        install.serveOnce({{"HOME", install.home.string()}, {"XDG_CONFIG_HOME", install.xdg.string()}}, nullptr,
                          {"--bind", "127.0.0.1", "--port", port});
    EXPECT_EQ(lines.back(), "Configurações: " + file.string() + " (criado com os valores padrão)");
    // Pairing is on by default: the file gets a code of its own.
    const std::regex created("# Flyvane Server configuration\\. Edited by the desktop app only\\.\n"
                             "bind_address=0\\.0\\.0\\.0\nport=8765\npairing_code=[2-9A-HJKMNP-Z]{6}\n"
                             "pairing_secret=[2-9A-HJKMNP-Z]{26}\npairing=on\njoystick=off\n");
    EXPECT_TRUE(std::regex_match(readFile(file), created)) << readFile(file);
    EXPECT_FALSE(fs::exists(install.bin / rc::app::kSettingsFileName));
    EXPECT_FALSE(fs::exists(install.home / ".config"));

    // Read from there too: the port in that file is the one served.
    const std::uint16_t filePort = freePort();
    writeFile(file, "bind_address=127.0.0.1\nport=" + std::to_string(filePort) + "\n");
    std::uint16_t served = 0;
    lines = install.serveOnce({{"HOME", install.home.string()}, {"XDG_CONFIG_HOME", install.xdg.string()}}, &served);
    EXPECT_EQ(served, filePort);
    EXPECT_EQ(lines.back(), "Configurações: " + file.string());

    // XDG_CONFIG_HOME empty: ~/.config/flyvane.
    const fs::path homeFile = install.home / ".config" / "flyvane" / rc::app::kSettingsFileName;
    lines = install.serveOnce({{"HOME", install.home.string()}, {"XDG_CONFIG_HOME", ""}}, nullptr,
                              {"--bind", "127.0.0.1", "--port", port});
    EXPECT_EQ(lines.back(), "Configurações: " + homeFile.string() + " (criado com os valores padrão)");
    EXPECT_TRUE(fs::exists(homeFile));
    EXPECT_FALSE(fs::exists(install.bin / rc::app::kSettingsFileName));
}

TEST(Relay, AReadOnlyCopyWithItsOwnFileReadsThatFile) {
    if (!canDropPrivileges()) {
        GTEST_SKIP() << "setpriv cannot switch to an unprivileged user here";
    }
    ReadOnlyInstall install;
    const std::uint16_t filePort = freePort();
    const fs::path beside = install.bin / rc::app::kSettingsFileName;
    const std::string content = "bind_address=127.0.0.1\nport=" + std::to_string(filePort) + "\n";
    writeFile(beside, content);
    install.lockBin();
    std::uint16_t served = 0;
    const std::vector<std::string> lines =
        install.serveOnce({{"HOME", install.home.string()}, {"XDG_CONFIG_HOME", install.xdg.string()}}, &served);
    EXPECT_EQ(served, filePort);
    EXPECT_EQ(lines.back(), "Configurações: " + beside.string());
    EXPECT_EQ(readFile(beside), content);
    EXPECT_TRUE(fs::is_empty(install.xdg));
}

TEST(Relay, AWritableCopyCreatesItsFileBesideItself) {
    TempDir dir;
    const fs::path program = dir.path() / "flyvane-relay";
    fs::copy_file(kRelay, program);
    TempDir xdg;
    Process relay({program.string(), "--bind", "127.0.0.1", "--port", std::to_string(freePort())},
                  environmentWith({{"XDG_CONFIG_HOME", xdg.path().string()}}), Output::pipe(), Output::pipe());
    const Banner banner = readBanner(relay);
    ASSERT_NE(banner.port, 0) << relay.stderrText();
    const fs::path beside = dir.path() / rc::app::kSettingsFileName;
    EXPECT_EQ(banner.settingsLine, "Configurações: " + beside.string() + " (criado com os valores padrão)");
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(fs::is_empty(xdg.path()));
}

// This machine's kernel has no uinput: --joystick says why, with the fix, and
// the relay serves all the same; /api/status says no joystick mirrors the
// state, and why.
TEST(Relay, JoystickWithoutUinputSaysWhyAndServesAllTheSame) {
    if (fs::exists("/dev/uinput")) {
        GTEST_SKIP() << "this kernel has uinput: tests/vm tries the device itself";
    }
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Relay relay(kRelay, {"--bind", "127.0.0.1", "--port", std::to_string(port), "--joystick"});
    ASSERT_TRUE(relay.started());
    const Banner banner = readBanner(relay);
    ASSERT_EQ(banner.port, port) << relay.stderrText();
    const std::optional<std::string> line = relay.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "Joystick virtual: " + rc::app::joystickStatusText({rc::app::JoystickStatus::State::missing, {}, 0}));
    EXPECT_NE(line->find("sudo modprobe uinput"), std::string::npos) << *line;
    const rc::test::HttpResult status = httpGet(port, "/api/status");
    EXPECT_NE(status.body.find(R"("joystick":false,"joystickState":"missing")"), std::string::npos) << status.body;
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(kExitTimeout), 0);
}
