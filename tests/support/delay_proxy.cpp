/*
 * Relays TCP connections through queues that give each chunk a due time. One thread accepts, and
 * each connection that reaches the target gets a reader and a writer thread per direction, which
 * share that direction's Lane under its mutex. The reader stamps and queues what arrives; the
 * writer sleeps until the stamp, then sends. On destruction the stopping flag ends the accept loop
 * and the writers, socket shutdown ends the readers, and the threads are joined before the links
 * go.
 */
#include "tests/support/delay_proxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes read from one side, each chunk due on the other side at its time.
struct Lane {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool ended = false;
};

// The threads hold references to their link, so it must keep its address and outlive them.
struct Link {
    explicit Link(net::io_context& context) : client(context), server(context) {}
    tcp::socket client;
    tcp::socket server;
    Lane up, down;  // client to server, server to client
    std::vector<std::thread> threads;
};

// End of stream and a read error both just mark the lane ended; chunks already queued stay for the
// writer.
void readInto(tcp::socket& from, Lane& lane, std::chrono::milliseconds delay) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = from.read_some(net::buffer(buffer), ec);
        // Locked only after the blocking read returns, so the writer can drain the lane while this
        // side is quiet.
        std::lock_guard guard(lane.mutex);
        if (ec) {
            lane.ended = true;
            lane.wake.notify_all();
            return;
        }
        // Counted from arrival, so delays do not add up: at 50 ms, chunks read at 0 and 10 ms are
        // due at 50 and 60. A constant delay also keeps the queue in due order.
        lane.chunks.emplace_back(Clock::now() + delay, std::string(buffer.data(), n));
        lane.wake.notify_all();
    }
}

void writeFrom(Lane& lane, tcp::socket& to, const std::atomic<bool>& stopping) {
    for (;;) {
        std::unique_lock lock(lane.mutex);
        lane.wake.wait(lock, [&] { return !lane.chunks.empty() || lane.ended || stopping.load(); });
        if (stopping.load()) {
            return;
        }
        if (lane.chunks.empty()) {
            boost::system::error_code ec;
            to.shutdown(tcp::socket::shutdown_send, ec);  // pass the end on, in its turn
            return;
        }
        auto [due, bytes] = std::move(lane.chunks.front());
        lane.chunks.pop_front();
        // Released before the sleep, so that the reader can go on stamping chunks as they arrive.
        lock.unlock();
        std::this_thread::sleep_until(due);
        boost::system::error_code ec;
        net::write(to, net::buffer(bytes), ec);
        if (ec) {
            return;
        }
    }
}

}  // namespace

struct DelayProxy::Impl {
    net::io_context context;
    tcp::acceptor acceptor{context};
    std::uint16_t target = 0;
    std::chrono::milliseconds delay{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<Link> links;
    std::thread acceptThread;

    void acceptLoop() {
        while (!stopping.load()) {
            tcp::socket client(context);
            boost::system::error_code ec;
            acceptor.accept(client, ec);
            if (ec) {
                // Non-blocking: look again shortly, so that stop is seen.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            client.non_blocking(false, ec);
            client.set_option(tcp::no_delay(true), ec);
            std::lock_guard guard(mutex);
            // A list never moves its elements, so the references captured below stay valid as
            // links are added.
            Link& link = links.emplace_back(context);
            link.client = std::move(client);
            link.server.connect({net::ip::make_address_v4("127.0.0.1"), target}, ec);
            if (ec) {
                link.client.close(ec);
                continue;
            }
            link.server.set_option(tcp::no_delay(true), ec);
            link.threads.emplace_back([&link, this] { readInto(link.client, link.up, delay); });
            link.threads.emplace_back([&link, this] { writeFrom(link.up, link.server, stopping); });
            link.threads.emplace_back([&link, this] { readInto(link.server, link.down, delay); });
            link.threads.emplace_back([&link, this] { writeFrom(link.down, link.client, stopping); });
        }
    }
};

DelayProxy::DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delayEachWay)
    : impl(std::make_unique<Impl>()) {
    impl->target = targetPort;
    impl->delay = delayEachWay;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->acceptor.non_blocking(true);
    // Started last, since the loop uses the acceptor, target and delay without a lock.
    impl->acceptThread = std::thread([i = impl.get()] { i->acceptLoop(); });
}

DelayProxy::~DelayProxy() {
    impl->stopping.store(true);
    // Joined first: after this no link can be added, and the loop below sees them all.
    impl->acceptThread.join();
    std::lock_guard guard(impl->mutex);
    for (Link& link : impl->links) {
        boost::system::error_code ec;
        // Shutting down wakes the blocked reads; the writers see `stopping`.
        link.client.shutdown(tcp::socket::shutdown_both, ec);
        link.server.shutdown(tcp::socket::shutdown_both, ec);
        for (Lane* lane : {&link.up, &link.down}) {
            // Without the lock, the notification could fall between a writer's check of `stopping`
            // and its wait, and the join below would hang.
            std::lock_guard laneGuard(lane->mutex);
            lane->wake.notify_all();
        }
        for (std::thread& t : link.threads) {
            t.join();
        }
        link.client.close(ec);
        link.server.close(ec);
    }
}

std::uint16_t DelayProxy::port() const { return impl->acceptor.local_endpoint().port(); }

}  // namespace rc::test
