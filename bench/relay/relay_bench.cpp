// One controller, N games on loopback, against this relay and two peers side
// by side: a minimal Node relay on the `ws` package (ws_relay.mjs beside this
// file) and a bare C++ forwarder written here (no JSON, no hub, one write per
// message per game). Each relay runs as a process of its own; this program is
// the one client that measures all three.
//
//   flyvane_relay_bench [--seconds S] [--rounds R] [--only flyvane|node|bare|NAME]...
//                       [--relay NAME=PATH]... [--figures latency,load,fixed,peak]
//   flyvane_relay_bench --serve flyvane|bare     (a relay process, used by the above)
//
// Latency: the controller sends at 120 Hz; every game stamps each state it
// receives; latency is receive time minus send time (same clock, same
// process), p50/p99 over all messages of all games, at 1, 10 and 60 games.
// Throughput: the controller sends at a fixed rate for two seconds; the rate
// is sustained when all 10 games receive every message in order and the last
// arrives within 50 ms. The highest sustained rate is searched for.
// Real load: 1 controller at 120 Hz, 4 games; the relay process's CPU time
// (user + system) over the period, and for the two relays of this binary the
// heap allocations per message, counted by the malloc family below.
// CPU per message: the relay's CPU time for each controller message at fixed
// rates (120 Hz to 4 games, 8,000 and 16,000 msg/s to 10 games), sending
// and draining included. Unlike the peak, which a single late probe decides,
// it compares builds steadily.
// Every figure is the median over the rounds; the ratios come from those.
//
// The 120 Hz figures (latency and the real load) are taken from every relay
// at once: each has its own controller and games, and its messages go out
// at its own instant of each 1/120 s period, an equal share of it apart. A
// relay's message is handled long before the next relay's is sent, so none
// waits for another, and all of them meet the same moments of a machine
// whose speed comes and goes (measured one after another, the same relay's
// p50 moved by 2x between rounds). The fixed rates and the peak, which load
// the machine, are taken one relay after another. The relays and the
// client run on CPUs apart (see relayCpus).
//
// --figures measures some groups only (all by default), for a quicker look.
// --relay NAME=PATH adds the relay of another build of this program (PATH
// --serve flyvane), say the one before a change, measured in the same run.
// Each round starts with the next relay in turn.
//
// Each group of connections comes from an address of its own in 127/8, so
// every game count stays within the relay's per-address connection cap
// while the sessions of an earlier group are still ending.

#include "server/net/relay_service.hpp"
#include "server/protocol.hpp"
#include "tests/support/percentile.hpp"
#include "tests/support/process.hpp"
#include "tests/support/websocket_stream.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// ---- counting allocator ------------------------------------------------------
// Every heap allocation of this process, operator new and Asio's aligned
// blocks alike, goes through these; they forward to glibc's own allocator.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::uint64_t> heapAllocations{0};
void countAllocation() { heapAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    countAllocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    countAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    countAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) {
    countAllocation();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    countAllocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    countAllocation();
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rc::test::percentile;

namespace {

// ---- the bare forwarder ----------------------------------------------------------
// What a C++ developer writes without a hub: one thread, the controller's
// message copied once and queued to every game, one Beast write per message
// per game.

class BareRelay {
public:
    BareRelay() : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~BareRelay() {
        net::post(io, [this] {
            acceptor.close();
            for (Peer* peer : peers) {
                beast::error_code ec;
                beast::get_lowest_layer(peer->ws).socket().close(ec);
            }
        });
        guard.reset();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    using Text = std::shared_ptr<const std::string>;

    struct Peer : std::enable_shared_from_this<Peer> {
        Peer(BareRelay& r, tcp::socket&& s) : relay(r), ws(std::move(s)) {}
        ~Peer() { relay.peers.erase(this); }

        void start() {
            relay.peers.insert(this);
            http::async_read(ws.next_layer(), buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (!ec) {
                    self->upgrade();
                }
            });
        }
        void upgrade() {
            buffer.clear();
            game = request.target() == "/ws/game";
            ws.text(true);
            ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
                if (ec) {
                    return;
                }
                if (self->game) {
                    self->relay.games.insert(self.get());
                }
                self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->relay.games.erase(self.get());
                    return;
                }
                if (!self->game) {
                    auto text = std::make_shared<const std::string>(beast::buffers_to_string(self->buffer.data()));
                    for (Peer* g : self->relay.games) {
                        g->send(text);
                    }
                }
                self->buffer.consume(self->buffer.size());
                self->read();
            });
        }
        void send(const Text& text) {
            queue.push_back(text);
            if (queue.size() == 1) {
                write();
            }
        }
        void write() {
            ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->queue.pop_front();
                if (!ec && !self->queue.empty()) {
                    self->write();
                }
            });
        }

        BareRelay& relay;
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        std::deque<Text> queue;
        bool game = false;
    };

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                return;
            }
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Peer>(*this, std::move(socket))->start();
            accept();
        });
    }

    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
    tcp::acceptor acceptor;
    std::unordered_set<Peer*> peers;
    std::unordered_set<Peer*> games;
    std::thread thread;
};

// A relay process: prints "port N", answers SIGUSR1 with "allocations N",
// ends on SIGTERM.
int serve(const std::string& kind) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    std::unique_ptr<rc::server::RelayService> relay;
    std::unique_ptr<BareRelay> bare;
    std::uint16_t port = 0;
    if (kind == "flyvane") {
        relay = std::make_unique<rc::server::RelayService>();  // the program's own limits
        if (!relay->start("127.0.0.1", 0)) {
            std::fprintf(stderr, "the server did not start\n");
            return 1;
        }
        port = relay->port();
    } else if (kind == "bare") {
        bare = std::make_unique<BareRelay>();
        port = bare->port();
    } else {
        std::fprintf(stderr, "unknown relay: %s\n", kind.c_str());
        return 2;
    }
    std::printf("port %u\n", port);
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGUSR1) {
            break;
        }
        std::printf("allocations %llu\n", static_cast<unsigned long long>(heapAllocations.load()));
        std::fflush(stdout);
    }
    if (relay) {
        relay->stop();
    }
    return 0;
}

// ---- the client ------------------------------------------------------------------------

std::string controllerMessage(std::uint32_t seq) {
    rc::server::ControlState state;
    state.axes[0] = 0.25f;
    state.axes[2] = -0.5f;
    rc::server::setButtonMask(state, seq);
    return rc::server::encodeState(state);
}

// The sequence number travels as the button mask.
bool sequenceOf(std::string_view text, std::uint32_t& seq) {
    if (!text.starts_with(R"({"type":"state")")) {
        return false;
    }
    auto pos = text.rfind(R"("buttons":)");
    if (pos == std::string_view::npos) {
        return false;
    }
    const char* begin = text.data() + pos + 10;
    return std::from_chars(begin, text.data() + text.size(), seq).ec == std::errc{};
}

// Send times by sequence number, written by the controller thread before
// the send, read by the game thread after the receive. A ring: sequence
// numbers grow over the whole run, and only the current round's are read.
struct SendLog {
    explicit SendLog(std::size_t n) : times(n) {}
    std::vector<std::atomic<std::int64_t>> times;
    void mark(std::uint32_t seq) {
        times[seq % times.size()].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    std::int64_t at(std::uint32_t seq) const { return times[seq % times.size()].load(std::memory_order_acquire); }
};

// Each group of connections takes the next loopback address.
net::ip::address_v4 nextSourceAddress() {
    static std::uint32_t n = 0;
    ++n;
    return net::ip::address_v4((127u << 24) | (77u << 16) | ((n / 250) << 8) | (1 + n % 250));
}

void connectFrom(rc::test::WebSocketStream& ws, net::ip::address_v4 source, std::uint16_t port, const char* path) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(source, 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

class Games {
public:
    Games(std::uint16_t port, int count, net::ip::address_v4 source) {
        for (int i = 0; i < count; ++i) {
            auto game = std::make_unique<Game>(io);
            connectFrom(game->ws, source, port, "/ws/game");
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
    void expect(std::uint32_t first, std::uint32_t count, const SendLog* log, bool keepLatencies) {
        std::lock_guard lock(mutex);
        firstSeq = first;
        expected = count;
        sendLog = log;
        keep = keepLatencies;
        latencies.clear();
        if (keep) {
            latencies.reserve(static_cast<std::size_t>(count) * games.size());
        }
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
        rc::test::WebSocketStream ws;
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
            const auto data = game.buffer.cdata();
            std::uint32_t seq = 0;
            if (sequenceOf(std::string_view(static_cast<const char*>(data.data()), data.size()), seq)) {
                std::lock_guard lock(mutex);
                if (sendLog != nullptr && seq >= firstSeq && seq < firstSeq + expected) {
                    if (seq != game.last + 1) {
                        game.inOrder = false;
                    }
                    game.last = seq;
                    ++game.received;
                    if (keep) {
                        latencies.push_back(static_cast<double>(now - sendLog->at(seq)) / 1000.0);
                    }
                }
            }
            game.buffer.consume(game.buffer.size());
            read(game);
        });
    }

    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::unique_ptr<Game>> games;
    std::thread thread;
    std::mutex mutex;
    std::uint32_t firstSeq = 0;
    std::uint32_t expected = 0;
    const SendLog* sendLog = nullptr;
    bool keep = false;
    std::vector<double> latencies;
};

class Controller {
public:
    Controller(std::uint16_t port, net::ip::address_v4 source) : ws(io) {
        connectFrom(ws, source, port, "/ws/controller");
        ws.text(true);
    }
    void send(const std::string& text) { ws.write(net::buffer(text)); }

private:
    net::io_context io;
    rc::test::WebSocketStream ws;
};

// Each relay runs on a CPU of its own, the first ones this program may use,
// and the client on the rest; the relays take the CPUs in their order of
// the round, which turns every round, so no relay keeps a faster or a
// busier core. With too few CPUs for that, every relay shares the first
// one. Empty when there is one CPU only.
std::vector<int> relayCpus;

void pinClientAway(std::size_t relayCount) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) {
        return;
    }
    const std::size_t own = static_cast<std::size_t>(CPU_COUNT(&mask)) >= relayCount + 2 ? relayCount : 1;
    for (int cpu = 0; cpu < CPU_SETSIZE && relayCpus.size() < own; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            relayCpus.push_back(cpu);
            CPU_CLR(cpu, &mask);
        }
    }
    sched_setaffinity(0, sizeof mask, &mask);  // before any thread starts: they inherit it
}

// Every thread the relay has started by now; later ones inherit it.
void pinRelay(pid_t pid, std::size_t position) {
    if (relayCpus.empty()) {
        return;
    }
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(relayCpus[position % relayCpus.size()], &mask);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof mask, &mask);
    }
}

// One relay process under test.
class Relay {
public:
    // `program`: another build's bench binary, serving its flyvane relay.
    // `position`: the relay's place in the round, which picks its CPU.
    Relay(const std::string& kind, const std::string& program, std::size_t position) : name(kind) {
        std::vector<std::string> argv;
        if (kind == "node") {
            argv = {"node", FLYVANE_WS_RELAY_SCRIPT};
        } else if (!program.empty()) {
            argv = {program, "--serve", "flyvane"};
            counts = true;
        } else {
            argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve", kind};
            counts = true;
        }
        process = std::make_unique<rc::test::Process>(argv, rc::test::environmentWith(), rc::test::Output::pipe());
        auto line = process->line(20s);
        if (!line || !line->starts_with("port ")) {
            throw std::runtime_error(kind + " relay did not start: " + process->stderrText());
        }
        port = static_cast<std::uint16_t>(std::stoul(line->substr(5)));
        pinRelay(process->pid(), position);
    }
    ~Relay() {
        process->signal(SIGTERM);
        process->waitExit(10s);
    }

    // CPU seconds the relay process's threads have run, to the nanosecond
    // (the scheduler's own account, /proc/PID/task/TID/schedstat).
    double cpuSeconds() const {
        std::uint64_t nanoseconds = 0;
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(process->pid()) + "/task", ec)) {
            std::ifstream schedstat(task.path() / "schedstat");
            std::uint64_t onCpu = 0;
            if (schedstat >> onCpu) {
                nanoseconds += onCpu;
            }
        }
        return static_cast<double>(nanoseconds) / 1e9;
    }

    // Heap allocations so far; nothing for a relay that does not count.
    std::optional<std::uint64_t> allocations() {
        if (!counts) {
            return std::nullopt;
        }
        process->signal(SIGUSR1);
        auto line = process->line(10s);
        if (!line || !line->starts_with("allocations ")) {
            return std::nullopt;
        }
        return std::stoull(line->substr(12));
    }

    std::string name;
    std::uint16_t port = 0;

private:
    std::unique_ptr<rc::test::Process> process;
    bool counts = false;
};

struct Client {
    SendLog log{1 << 20};  // more than the longest round: 2 s at the search's highest rate
    // Sequence numbers only grow, so no round mistakes an old message for its own.
    std::uint32_t seq = 1;
    double seconds = 5.0;

    struct Latency {
        double p50 = 0, p99 = 0;
        bool complete = false;
    };

    // One relay's controller and games in a round, which may run on several
    // relays at once.
    struct Lane {
        Lane(const Relay& relay, int gameCount)
            : source(nextSourceAddress()), games(relay.port, gameCount, source), controller(relay.port, source) {}
        net::ip::address_v4 source;
        Games games;
        Controller controller;
    };

    // Sends `count` messages at `rate` per second to every lane, each lane at
    // its own instant of the period (an equal share of it apart), so every
    // relay meets the same moments of a busy machine and none waits behind
    // another's message. Then waits up to `drain` for the games. Per lane,
    // true when its games got every message in order.
    std::vector<bool> runRound(std::vector<std::unique_ptr<Lane>>& lanes, std::uint32_t count, double rate,
                                     std::chrono::milliseconds drain, bool keepLatencies) {
        if (count * lanes.size() > log.times.size()) {
            throw std::runtime_error("a round longer than the send log");
        }
        std::vector<std::uint32_t> firsts;
        std::vector<std::vector<std::string>> messages(lanes.size());
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            firsts.push_back(seq);
            seq += count;
            messages[l].reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                messages[l].push_back(controllerMessage(firsts[l] + i));
            }
            lanes[l]->games.expect(firsts[l], count, &log, keepLatencies);
        }
        const auto start = Clock::now();
        const auto period = std::chrono::duration<double>(1.0 / rate);
        const auto share = period / static_cast<double>(lanes.size());
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::size_t l = 0; l < lanes.size(); ++l) {
                // No spinning: the cores belong to the relays and the games.
                // Latency counts from the actual send, so sleep jitter is harmless.
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * i + share * l));
                log.mark(firsts[l] + i);
                lanes[l]->controller.send(messages[l][i]);
            }
        }
        const auto end = Clock::now() + drain;
        const auto allDone = [&] {
            return std::all_of(lanes.begin(), lanes.end(), [](auto& lane) { return lane->games.allReceived(); });
        };
        while (!allDone() && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        std::vector<bool> complete;
        for (auto& lane : lanes) {
            complete.push_back(lane->games.allReceived() && lane->games.allInOrder());
        }
        return complete;
    }

    std::vector<std::unique_ptr<Lane>> lanesFor(const std::vector<Relay*>& relays, int gameCount) {
        std::vector<std::unique_ptr<Lane>> lanes;
        for (Relay* relay : relays) {
            lanes.push_back(std::make_unique<Lane>(*relay, gameCount));
        }
        return lanes;
    }

    // Latency at 120 Hz to `gameCount` games, every relay at once.
    std::vector<Latency> latencyAt120Hz(const std::vector<Relay*>& relays, int gameCount) {
        auto lanes = lanesFor(relays, gameCount);
        runRound(lanes, 60, 120.0, 1s, false);  // warm-up: connections, presence
        const auto complete =
            runRound(lanes, static_cast<std::uint32_t>(seconds * 120.0), 120.0, 2s, true);
        std::vector<Latency> figures;
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            std::vector<double> lat = lanes[l]->games.takeLatenciesMicros();
            figures.push_back({percentile(lat, 0.50), percentile(lat, 0.99), complete[l]});
        }
        return figures;
    }

    struct Load {
        double cpuPercent = 0;
        double cpuMicrosPerMessage = 0;
        std::optional<double> allocationsPerMessage;
        bool complete = false;
    };

    // The real load: one controller at 120 Hz, four games, every relay at
    // once, each relay's CPU over the same stretch of time.
    std::vector<Load> realLoad(const std::vector<Relay*>& relays) {
        auto lanes = lanesFor(relays, 4);
        runRound(lanes, 60, 120.0, 1s, false);
        const auto count = static_cast<std::uint32_t>(seconds * 120.0);
        std::vector<std::optional<std::uint64_t>> allocationsBefore;
        std::vector<double> cpuBefore;
        for (Relay* relay : relays) {
            allocationsBefore.push_back(relay->allocations());
            cpuBefore.push_back(relay->cpuSeconds());
        }
        const auto start = Clock::now();
        const auto complete = runRound(lanes, count, 120.0, 2s, false);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<Load> loads;
        for (std::size_t r = 0; r < relays.size(); ++r) {
            Load load;
            load.complete = complete[r];
            const double cpu = relays[r]->cpuSeconds() - cpuBefore[r];
            load.cpuPercent = 100.0 * cpu / elapsed;
            load.cpuMicrosPerMessage = 1e6 * cpu / count;
            const auto allocationsAfter = relays[r]->allocations();
            if (allocationsBefore[r] && allocationsAfter) {
                load.allocationsPerMessage = static_cast<double>(*allocationsAfter - *allocationsBefore[r]) / count;
            }
            loads.push_back(load);
        }
        return loads;
    }

    // The relay's CPU time per controller message, sent at `rate` to
    // `gameCount` games for three seconds, until the games have them all.
    struct PerMessage {
        double cpuMicros = 0;
        bool complete = false;
    };
    PerMessage cpuPerMessage(Relay& relay, double rate, int gameCount) {
        auto lanes = lanesFor({&relay}, gameCount);
        runRound(lanes, 100, std::min(rate, 1000.0), 1s, false);
        const auto count = static_cast<std::uint32_t>(rate * 3.0);
        const double cpuBefore = relay.cpuSeconds();
        PerMessage f;
        f.complete = runRound(lanes, count, rate, 5s, false)[0];
        f.cpuMicros = 1e6 * (relay.cpuSeconds() - cpuBefore) / count;
        return f;
    }

    // Highest rate at which 10 games get every message without a backlog.
    double peakTo10Games(Relay& relay) {
        auto sustained = [&](double rate) -> bool {
            // Fresh connections each probe: a game that fell too far behind
            // in an earlier one may have been dropped by the queue bound.
            auto lanes = lanesFor({&relay}, 10);
            runRound(lanes, 100, 1000.0, 1s, false);
            return runRound(lanes, static_cast<std::uint32_t>(rate * 2.0), rate, 50ms, false)[0];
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
                const double mid = (good + bad) / 2;
                (sustained(mid) ? good : bad) = mid;
            }
        }
        return good;
    }
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr int kGameCounts[] = {1, 10, 60};

// The fixed rates of the CPU per message beside the real load's.
struct FixedRate {
    double rate;
    int games;
};
constexpr FixedRate kFixedRates[] = {{8000, 10}, {16000, 10}};

std::string fixedRateKey(const FixedRate& r) {
    return "cpumsg@" + std::to_string(static_cast<int>(r.rate)) + "x" + std::to_string(r.games);
}

std::string fixedRateLabel(const FixedRate& r) {
    return "CPU/msg, " + std::to_string(static_cast<int>(r.rate)) + "/s to " + std::to_string(r.games);
}

struct Figures {
    std::map<std::string, std::vector<double>> samples;  // figure name -> one value per round
    bool complete = true;
    bool fixedRatesComplete = true;
    double operator[](const std::string& figure) const {
        auto it = samples.find(figure);
        return it == samples.end() ? 0.0 : median(it->second);
    }
};

// Which groups of figures a run measures (--figures, all by default).
struct Selection {
    bool latency = true, load = true, fixed = true, peak = true;
};

// One round: the 120 Hz figures with every relay at once, then the others
// one relay after another, starting with the first of `kinds`.
void measureRound(Client& client, const std::vector<std::string>& kinds,
                  const std::map<std::string, std::string>& programs, const Selection& only,
                  std::map<std::string, Figures>& figures) {
    std::vector<std::unique_ptr<Relay>> started;
    std::vector<Relay*> relays;
    for (const std::string& kind : kinds) {
        const auto program = programs.find(kind);
        started.push_back(std::make_unique<Relay>(kind, program == programs.end() ? std::string() : program->second,
                                                  started.size()));
        relays.push_back(started.back().get());
    }
    for (int n : only.latency ? std::span<const int>(kGameCounts) : std::span<const int>()) {
        const auto latencies = client.latencyAt120Hz(relays, n);
        for (std::size_t r = 0; r < kinds.size(); ++r) {
            Figures& f = figures[kinds[r]];
            f.samples["p50@" + std::to_string(n)].push_back(latencies[r].p50);
            f.samples["p99@" + std::to_string(n)].push_back(latencies[r].p99);
            f.complete = f.complete && latencies[r].complete;
        }
    }
    if (only.load) {
        const auto loads = client.realLoad(relays);
        for (std::size_t r = 0; r < kinds.size(); ++r) {
            Figures& f = figures[kinds[r]];
            f.samples["cpu"].push_back(loads[r].cpuPercent);
            f.samples["cpumsg@120x4"].push_back(loads[r].cpuMicrosPerMessage);
            if (loads[r].allocationsPerMessage) {
                f.samples["allocs"].push_back(*loads[r].allocationsPerMessage);
            }
            f.complete = f.complete && loads[r].complete;
        }
    }
    for (std::size_t r = 0; r < kinds.size(); ++r) {
        Figures& f = figures[kinds[r]];
        for (const FixedRate& rate : only.fixed ? std::span<const FixedRate>(kFixedRates) : std::span<const FixedRate>()) {
            const auto m = client.cpuPerMessage(*relays[r], rate.rate, rate.games);
            f.samples[fixedRateKey(rate)].push_back(m.cpuMicros);
            f.fixedRatesComplete = f.fixedRatesComplete && m.complete;
        }
        if (only.peak) {
            f.samples["peak"].push_back(client.peakTo10Games(*relays[r]));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return serve(argv[2]);
    }
    Client client;
    int rounds = 3;
    std::vector<std::string> kinds;
    std::map<std::string, std::string> programs;  // --relay NAME=PATH
    std::vector<std::string> extra;
    Selection only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            client.seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--figures") == 0) {
            const std::string list = std::string(",") + argv[i + 1] + ",";
            const auto named = [&](const char* group) { return list.find(std::string(",") + group + ",") != std::string::npos; };
            only = {named("latency"), named("load"), named("fixed"), named("peak")};
            if (!only.latency && !only.load && !only.fixed && !only.peak) {
                std::fprintf(stderr, "--figures takes a list of latency, load, fixed and peak: %s\n", argv[i + 1]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--only") == 0) {
            kinds.emplace_back(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--relay") == 0) {
            const std::string given = argv[i + 1];
            const auto eq = given.find('=');
            const std::string name = given.substr(0, eq);
            if (eq == std::string::npos || name.empty() || name == "flyvane" || name == "node" || name == "bare") {
                std::fprintf(stderr, "--relay takes NAME=PATH, with a name of its own: %s\n", given.c_str());
                return 2;
            }
            programs[name] = given.substr(eq + 1);
            extra.push_back(name);
        }
    }
    if (kinds.empty()) {
        kinds = {"flyvane", "node", "bare"};
        kinds.insert(kinds.end(), extra.begin(), extra.end());
    }

    pinClientAway(kinds.size());
    std::map<std::string, Figures> figures;
    for (int round = 1; round <= rounds; ++round) {
        // Each round starts with the next relay, so none is always measured first.
        std::vector<std::string> order = kinds;
        std::rotate(order.begin(), order.begin() + (round - 1) % static_cast<int>(order.size()), order.end());
        std::fprintf(stderr, "round %d/%d\n", round, rounds);
        measureRound(client, order, programs, only, figures);
        for (const std::string& kind : order) {
            const Figures& f = figures[kind];
            std::string line = "  " + kind;
            for (const auto& [key, label] : {std::pair{"p50@1", "p50@1 us"}, {"p99@10", "p99@10 us"},
                                             {"cpumsg@120x4", "cpu/msg@120Hz us"}, {"peak", "peak msg/s"}}) {
                if (f.samples.contains(key)) {
                    line += "  " + std::string(label) + " " + std::to_string(static_cast<long>(f.samples.at(key).back()));
                }
            }
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    std::printf("Medians of %d round(s); latency in microseconds at 120 Hz over %.0f s, controller send to game receive\n",
                rounds, client.seconds);
    std::printf("%-34s", "figure");
    for (const std::string& kind : kinds) {
        std::printf("%12s", kind.c_str());
    }
    std::printf("\n");
    struct Row {
        std::string key;
        std::string label;
        const char* format;
    };
    std::vector<Row> rows;
    for (int n : kGameCounts) {
        rows.push_back({"p50@" + std::to_string(n), "p50 at " + std::to_string(n) + " game(s) (us)", "%12.0f"});
        rows.push_back({"p99@" + std::to_string(n), "p99 at " + std::to_string(n) + " game(s) (us)", "%12.0f"});
    }
    rows.push_back({"peak", "peak msg/s to 10 games", "%12.0f"});
    rows.push_back({"cpu", "CPU at 120 Hz, 4 games (% core)", "%12.2f"});
    rows.push_back({"cpumsg@120x4", "CPU/msg, 120 Hz to 4 games (us)", "%12.1f"});
    for (const FixedRate& r : kFixedRates) {
        rows.push_back({fixedRateKey(r), fixedRateLabel(r) + " (us)", "%12.1f"});
    }
    rows.push_back({"allocs", "heap allocations per message", "%12.2f"});
    for (const Row& row : rows) {
        std::printf("%-34s", row.label.c_str());
        for (const std::string& kind : kinds) {
            const Figures& f = figures[kind];
            if (f.samples.contains(row.key)) {
                std::printf(row.format, f[row.key]);
            } else {
                std::printf("%12s", "-");
            }
        }
        std::printf("\n");
    }
    for (const std::string& kind : kinds) {
        if (!figures[kind].complete) {
            std::printf("%s: some 120 Hz round lost messages\n", kind.c_str());
        }
        if (!figures[kind].fixedRatesComplete) {
            std::printf("%s: some fixed-rate round did not deliver every message in order\n", kind.c_str());
        }
    }

    if (figures.contains("flyvane")) {
        const Figures& ours = figures["flyvane"];
        std::vector<std::string> peers;
        for (const std::string& kind : kinds) {
            if (kind != "flyvane") {
                peers.push_back(kind);
            }
        }
        std::printf("\n%-34s", "Ratios (flyvane / peer)");
        for (const std::string& peer : peers) {
            std::printf("%12s", peer.c_str());
        }
        std::printf("\n");
        auto ratioRow = [&](const std::string& key, const std::string& label) {
            std::printf("%-34s", label.c_str());
            for (const std::string& peer : peers) {
                if (figures.contains(peer) && figures[peer][key] > 0) {
                    std::printf("%11.2fx", ours[key] / figures[peer][key]);
                } else {
                    std::printf("%12s", "-");
                }
            }
            std::printf("\n");
        };
        for (int n : kGameCounts) {
            ratioRow("p50@" + std::to_string(n), "p50 at " + std::to_string(n));
            ratioRow("p99@" + std::to_string(n), "p99 at " + std::to_string(n));
        }
        ratioRow("peak", "peak msg/s, 10 games");
        ratioRow("cpu", "CPU at real load");
        ratioRow("cpumsg@120x4", "CPU/msg, 120 Hz to 4");
        for (const FixedRate& r : kFixedRates) {
            ratioRow(fixedRateKey(r), fixedRateLabel(r));
        }
        ratioRow("allocs", "heap allocations per message");

        std::printf("\nGoals\n");
        auto goal = [&](const char* label, const char* peer, const std::string& key, double bound, bool atLeast) {
            if (!figures.contains(peer) || figures[peer][key] <= 0) {
                std::printf("  %-44s  not measured\n", label);
                return;
            }
            const double ratio = ours[key] / figures[peer][key];
            const bool met = atLeast ? ratio >= bound : ratio <= bound;
            std::printf("  %-44s %6.2fx  %s\n", label, ratio, met ? "met" : "MISSED");
        };
        for (int n : kGameCounts) {
            if (n != 60) {
                goal(("p50 at " + std::to_string(n) + " game(s) <= 1.0x bare").c_str(), "bare",
                     "p50@" + std::to_string(n), 1.0, false);
            }
            goal(("p99 at " + std::to_string(n) + " game(s) <= 1.0x bare").c_str(), "bare",
                 "p99@" + std::to_string(n), 1.0, false);
        }
        goal("CPU at 120 Hz, 4 games <= 1.0x bare", "bare", "cpu", 1.0, false);
        goal("peak msg/s to 10 games >= 2.0x bare", "bare", "peak", 2.0, true);
        goal("peak msg/s to 10 games >= 1.5x node", "node", "peak", 1.5, true);
        if (ours.samples.contains("allocs")) {
            const double allocs = ours["allocs"];
            std::printf("  %-44s %6.2f   %s\n", "heap allocations per message <= 1.01", allocs,
                        allocs <= 1.01 ? "met" : "MISSED");
        }
    }
    return 0;
}
