// One controller, N games, the real server on loopback.
//
//   flyvane_relay_bench [--seconds S]
//
// Latency: the controller sends at 120 Hz; every game stamps each state it
// receives; latency is receive time minus send time (same clock, same
// process), reported as p50/p99/max over all messages of all games.
// Throughput: the controller sends at a fixed rate for a while; the rate is
// sustained when all 10 games receive every message and no backlog builds
// up. The highest sustained rate is searched for.

#include "server/control_hub.hpp"
#include "server/net/relay_service.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string controllerMessage(std::uint32_t seq) {
    rc::server::ControlState state;
    state.axes[0] = 0.25f;
    state.axes[2] = -0.5f;
    rc::server::setButtonMask(state, seq);
    return rc::server::encodeState(state);
}

// The sequence number travels as the button mask.
bool sequenceOf(const std::string& text, std::uint32_t& seq) {
    if (text.compare(0, 15, R"({"type":"state")") != 0) {
        return false;
    }
    auto pos = text.rfind(R"("buttons":)");
    if (pos == std::string::npos) {
        return false;
    }
    const char* begin = text.data() + pos + 10;
    return std::from_chars(begin, text.data() + text.size(), seq).ec == std::errc{};
}

// Send times by sequence number, written by the controller thread before
// the send, read by the game thread after the receive.
struct SendLog {
    explicit SendLog(std::size_t n) : times(n + 1) {}
    std::vector<std::atomic<std::int64_t>> times;
    void mark(std::uint32_t seq) { times[seq].store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
    std::int64_t at(std::uint32_t seq) const { return times[seq].load(std::memory_order_acquire); }
};

class Games {
public:
    Games(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            auto game = std::make_unique<Game>(io);
            tcp::resolver resolver(io);
            auto& socket = beast::get_lowest_layer(game->ws).socket();
            net::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
            socket.set_option(tcp::no_delay(true));
            game->ws.handshake("127.0.0.1", "/ws/game");
            games.push_back(std::move(game));
        }
        for (auto& game : games) {
            read(*game);
        }
        thread = std::thread([this] { io.run(); });
    }

    ~Games() {
        for (auto& game : games) {
            net::post(io, [&game] {
                beast::error_code ec;
                beast::get_lowest_layer(game->ws).socket().close(ec);
            });
        }
        guard.reset();
        thread.join();
    }

    // Starts a round: the next `count` sequence numbers from `first`.
    void expect(std::uint32_t first, std::uint32_t count, const SendLog* log) {
        std::lock_guard lock(mutex);
        firstSeq = first;
        expected = count;
        sendLog = log;
        latencies.clear();
        latencies.reserve(static_cast<std::size_t>(count) * games.size());
        for (auto& game : games) {
            game->received = 0;
            game->inOrder = true;
            game->last = first - 1;
        }
    }

    bool allReceived() {
        std::lock_guard lock(mutex);
        return std::all_of(games.begin(), games.end(), [&](auto& g) { return g->received == expected; });
    }

    bool allInOrder() {
        std::lock_guard lock(mutex);
        return std::all_of(games.begin(), games.end(), [](auto& g) { return g->inOrder; });
    }

    std::vector<double> takeLatenciesMicros() {
        std::lock_guard lock(mutex);
        return std::move(latencies);
    }

private:
    struct Game {
        explicit Game(net::io_context& io) : ws(io) {}
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::uint32_t received = 0;
        std::uint32_t last = 0;
        bool inOrder = true;
    };

    void read(Game& game) {
        game.ws.async_read(game.buffer, [this, &game](beast::error_code ec, std::size_t) {
            if (ec) {
                return;
            }
            const auto now = Clock::now().time_since_epoch().count();
            std::string text = beast::buffers_to_string(game.buffer.data());
            game.buffer.consume(game.buffer.size());
            std::uint32_t seq = 0;
            if (sequenceOf(text, seq)) {
                std::lock_guard lock(mutex);
                if (sendLog != nullptr && seq >= firstSeq && seq < firstSeq + expected) {
                    inOrderCheck(game, seq);
                    ++game.received;
                    latencies.push_back(static_cast<double>(now - sendLog->at(seq)) / 1000.0);
                }
            }
            read(game);
        });
    }

    static void inOrderCheck(Game& game, std::uint32_t seq) {
        if (seq != game.last + 1) {
            game.inOrder = false;
        }
        game.last = seq;
    }

    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::unique_ptr<Game>> games;
    std::thread thread;
    std::mutex mutex;
    std::uint32_t firstSeq = 0;
    std::uint32_t expected = 0;
    const SendLog* sendLog = nullptr;
    std::vector<double> latencies;
};

class Controller {
public:
    explicit Controller(std::uint16_t port) : ws(io) {
        tcp::resolver resolver(io);
        net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/ws/controller");
        ws.text(true);
    }
    void send(const std::string& text) { ws.write(net::buffer(text)); }

private:
    net::io_context io;
    websocket::stream<tcp::socket> ws;
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

// Sends `count` messages at `rate` per second starting from `first`; then
// waits up to `drain` for the games.
bool runRound(Controller& controller, Games& games, SendLog& log, std::uint32_t first, std::uint32_t count,
              double rate, std::chrono::milliseconds drain) {
    std::vector<std::string> messages;
    messages.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        messages.push_back(controllerMessage(first + i));
    }
    games.expect(first, count, &log);
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (std::uint32_t i = 0; i < count; ++i) {
        // No spinning: the two cores belong to the server and the games.
        // Latency counts from the actual send, so sleep jitter is harmless.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * i));
        log.mark(first + i);
        controller.send(messages[i]);
    }
    const auto end = Clock::now() + drain;
    while (!games.allReceived() && Clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    return games.allReceived() && games.allInOrder();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    bool complete = false;
};

Figures latencyAt120Hz(std::uint16_t port, int gameCount, double seconds, SendLog& log, std::uint32_t& seq) {
    Games games(port, gameCount);
    Controller controller(port);
    // Warm-up: connections, caches, presence switched on.
    runRound(controller, games, log, seq, 60, 120.0, 1s);
    seq += 60;
    const auto count = static_cast<std::uint32_t>(seconds * 120.0);
    Figures f;
    f.complete = runRound(controller, games, log, seq, count, 120.0, 2s);
    seq += count;
    std::vector<double> lat = games.takeLatenciesMicros();
    f.p50 = percentile(lat, 0.50);
    f.p99 = percentile(lat, 0.99);
    f.max = lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5.0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        }
    }

    rc::server::RelayService relay;
    if (!relay.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const std::uint16_t port = relay.port();

    // Sequence numbers only grow, so no round mistakes an old message for its own.
    SendLog log(4'000'000);
    std::uint32_t seq = 1;

    std::printf("Latency at 120 Hz over %.0f s (controller send to game receive, microseconds)\n", seconds);
    std::printf("%8s %10s %10s %10s %10s\n", "games", "p50", "p99", "max", "complete");
    for (int n : {1, 10, 100}) {
        Figures f = latencyAt120Hz(port, n, seconds, log, seq);
        std::printf("%8d %10.0f %10.0f %10.0f %10s\n", n, f.p50, f.p99, f.max, f.complete ? "yes" : "NO");
        std::fflush(stdout);
    }

    // Highest rate at which 10 games get every message without a backlog.
    std::printf("\nSustained rate to 10 games (every message, in order, backlog under 50 ms)\n");
    auto sustained = [&](double rate) {
        // Fresh connections each round: a game that fell too far behind in
        // an earlier round may have been dropped by the queue bound.
        Games games(port, 10);
        Controller controller(port);
        runRound(controller, games, log, seq, 100, 1000.0, 1s);
        seq += 100;
        const auto count = static_cast<std::uint32_t>(rate * 2.0);  // two seconds of traffic
        bool ok = runRound(controller, games, log, seq, count, rate, 50ms);
        seq += count;
        std::printf("  %8.0f msg/s: %s\n", rate, ok ? "kept up" : "fell behind");
        std::fflush(stdout);
        return ok;
    };
    double good = 0;
    double bad = 0;
    for (double rate = 2000; rate <= 256000; rate *= 2) {
        if (!sustained(rate)) {
            bad = rate;
            break;
        }
        good = rate;
    }
    if (bad > 0) {
        while (bad - good > std::max(250.0, good * 0.03)) {
            double mid = (good + bad) / 2;
            (sustained(mid) ? good : bad) = mid;
        }
    }
    std::printf("Highest sustained rate to 10 games: %.0f msg/s\n", good);

    relay.stop();
    return 0;
}
