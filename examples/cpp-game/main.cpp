// A Direct Connect game in C++: a plain Boost.Beast WebSocket client that
// prints the sticks and the buttons, treats presence off (and a lost socket)
// as a failsafe and reconnects with a growing delay.
//
//     flyvane-cpp-game [ws://127.0.0.1:8765/ws/game]

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

struct Endpoint {
    std::string host;
    std::string port;
    std::string path;
};

// ws://host:port/path, with [v6] hosts; nothing when it is not that.
std::optional<Endpoint> parseUrl(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) {
        return std::nullopt;
    }
    std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    Endpoint out{"", "80", slash == std::string::npos ? "/" : rest.substr(slash)};
    std::string authority = rest.substr(0, slash);
    std::size_t colon = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        out.host = authority.substr(1, close - 1);
        colon = authority.find(':', close);
    } else {
        out.host = authority.substr(0, colon);
    }
    if (colon != std::string::npos) {
        out.port = authority.substr(colon + 1);
    }
    if (out.host.empty() || out.port.empty()) {
        return std::nullopt;
    }
    return out;
}

// The controller page's index map (docs/direct-connect.md, section 5).
constexpr std::array<const char*, 13> kButtonNames{
    "L1", "R1", "A", "B", "REINICIAR", "ACRO", "ANGLE", "HORIZON", "TURTLE", "RACING", "NORMAL", "NENHUM", "GPS"};

struct State {
    std::array<double, 8> axes{};
    std::uint32_t buttons = 0;
};

std::string describe(const State& s) {
    char sticks[128];
    // Axis 1: +1 is the stick fully down (idle), -1 fully up.
    const int throttle = static_cast<int>(std::lround((1.0 - s.axes[1]) * 50.0));
    std::snprintf(sticks, sizeof sticks, "esq x=%+.2f y=%+.2f | dir x=%+.2f y=%+.2f | acelerador %3d%%",
                  s.axes[0], s.axes[1], s.axes[2], s.axes[3], throttle);
    std::string pressed;
    for (std::size_t bit = 0; bit < kButtonNames.size(); ++bit) {
        if ((s.buttons >> bit) & 1u) {
            pressed += (pressed.empty() ? "" : " ") + std::string(kButtonNames[bit]);
        }
    }
    return std::string(sticks) + " | botões: " + (pressed.empty() ? "-" : pressed);
}

class Game {
public:
    // One message from the server. Unknown types and members are ignored.
    void onMessage(const std::string& text) {
        boost::system::error_code ec;
        const json::value v = json::parse(text, ec);
        if (ec || !v.is_object()) {
            return;
        }
        const json::object& msg = v.get_object();
        const json::value* type = msg.if_contains("type");
        if (!type || !type->is_string()) {
            return;
        }
        if (type->get_string() == "state") {
            State next;
            const json::value* axes = msg.if_contains("axes");
            const json::value* buttons = msg.if_contains("buttons");
            if (!axes || !axes->is_array() || axes->get_array().size() != next.axes.size() || !buttons) {
                return;
            }
            for (std::size_t i = 0; i < next.axes.size(); ++i) {
                next.axes[i] = axes->get_array()[i].to_number<double>(ec);
            }
            next.buttons = buttons->to_number<std::uint32_t>(ec);
            if (ec) {
                return;
            }
            state = next;
            print(describe(state));
        } else if (type->get_string() == "controller") {
            const json::value* connected = msg.if_contains("connected");
            // Off follows a neutral state whose axis 1 = 0 reads as half
            // throttle: a real game cuts the motors here instead.
            present = connected && connected->is_bool() && connected->get_bool();
            print(present ? "controle ativo" : "sem controle: failsafe");
        }
    }

    // A lost socket is a failsafe too.
    void onDisconnected() {
        if (present) {
            present = false;
            print("sem controle: failsafe");
        }
    }

private:
    // One line per change, so a still radio's keep-alives stay quiet.
    void print(const std::string& line) {
        if (line != lastLine) {
            std::cout << line << std::endl;
            lastLine = line;
        }
    }

    State state;
    bool present = false;
    std::string lastLine;
};

// Reads until the connection ends; true when it got as far as the handshake.
bool playOnce(const Endpoint& where, Game& game) {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::websocket::stream<tcp::socket> ws(io);
    boost::system::error_code ec;
    const auto addresses = resolver.resolve(where.host, where.port, ec);
    if (!ec) {
        asio::connect(ws.next_layer(), addresses, ec);
    }
    if (!ec) {
        ws.handshake(where.host + ":" + where.port, where.path, ec);
    }
    if (ec) {
        std::cout << "sem conexão: " << ec.message() << std::endl;
        return false;
    }
    std::cout << "conectado a ws://" << where.host << ":" << where.port << where.path << std::endl;
    beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer, ec);
        if (ec) {
            break;
        }
        game.onMessage(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
    std::cout << "conexão encerrada: " << ec.message() << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string url = argc > 1 ? argv[1] : "ws://127.0.0.1:8765/ws/game";
    const std::optional<Endpoint> where = parseUrl(url);
    if (!where) {
        std::cerr << "endereço inválido: " << url << " (use ws://HOST:PORTA/ws/game)" << std::endl;
        return 2;
    }
    Game game;
    constexpr auto kFirstDelay = std::chrono::milliseconds(500);
    constexpr auto kMaxDelay = std::chrono::milliseconds(4000);
    auto delay = kFirstDelay;
    for (;;) {
        if (playOnce(*where, game)) {
            delay = kFirstDelay;  // it worked once: start the backoff afresh
        }
        game.onDisconnected();
        std::cout << "nova tentativa em " << delay.count() << " ms" << std::endl;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, kMaxDelay);
    }
}
