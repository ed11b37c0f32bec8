// The small parts a WebSocket session is built of, each on its own: the
// frame queue, the inbox, the handler memory and the round-trip pings.

#include "server/net/frame_queue.hpp"
#include "server/net/handler_memory.hpp"
#include "server/net/inbox.hpp"
#include "server/net/round_trip_pings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace rc::server;
using namespace rc::server::detail;
using namespace std::chrono_literals;

namespace {

// The payload of a short frame (a two-byte header).
std::string payloadOf(const boost::asio::const_buffer& b) {
    // An unmasked WebSocket frame has a two-byte header as long as its payload is at most 125
    // bytes; longer ones carry extra length bytes, and this offset would not fit them. For "m12"
    // the frame is 5 bytes and the last 3 are returned.
    return std::string(static_cast<const char*>(b.data()) + 2, b.size() - 2);
}

}  // namespace

TEST(FrameQueue, GathersTheFrontInOrderAndAtMostKMaxGatherFrames) {
    struct Case {
        std::size_t queued;
        std::size_t room;  // buffers the caller offers
        std::size_t gathered;
    };
    constexpr std::size_t kMax = FrameQueue::kMaxGather;
    // The result is the smallest of the queued frames, the room and kMaxGather: even with room for
    // 3 * kMax buffers, one call gives kMax.
    const Case cases[] = {{0, kMax, 0},           {1, kMax, 1},           {kMax, kMax, kMax},
                          {kMax + 1, kMax, kMax}, {3 * kMax, kMax, kMax}, {3 * kMax, 3 * kMax, kMax},
                          {10, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << " queued, room for " << c.room);
        FrameQueue queue;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < c.queued; ++i) {
            SharedText text("m" + std::to_string(i));
            // Added up before the move empties text. The queue counts whole frames, headers
            // included, not just payloads.
            bytes += text.frame().size();
            queue.push(std::move(text));
        }
        EXPECT_EQ(queue.bytes(), bytes);
        std::vector<boost::asio::const_buffer> out(c.room);
        ASSERT_EQ(queue.gather(out), c.gathered);
        for (std::size_t i = 0; i < c.gathered; ++i) {
            EXPECT_EQ(payloadOf(out[i]), "m" + std::to_string(i));
        }
        EXPECT_EQ(queue.size(), c.queued) << "gathering takes nothing off the queue";
    }
}

TEST(FrameQueue, PopsAndDropsKeepCountsAndOrderAcrossGrowth) {
    FrameQueue queue;
    std::size_t next = 0;   // next to push
    std::size_t front = 0;  // expected at the front
    const auto push = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            queue.push(SharedText("m" + std::to_string(next++)));
        }
    };
    // Wrap around the ring, then grow it while wrapped.
    push(10);
    queue.popFront(7);
    front = 7;
    push(30);
    std::array<boost::asio::const_buffer, FrameQueue::kMaxGather> out;
    std::size_t n = queue.gather(out);
    // 10 pushed, 7 popped and 30 pushed leave 33 frames, m7 to m39. One gather has to hold them
    // all.
    ASSERT_EQ(n, 33u);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(payloadOf(out[i]), "m" + std::to_string(front + i));
    }
    queue.popFront(5);
    front += 5;
    // Drops from the back: after five more pops the front is m12, so m12 to m14 stay and m15 to
    // m39 go.
    queue.keepFront(3);
    EXPECT_EQ(queue.size(), 3u);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Builds the same frames again for the expected sum, so the byte count must have shrunk by
        // exactly what was dropped.
        bytes += SharedText("m" + std::to_string(front + i)).frame().size();
    }
    EXPECT_EQ(queue.bytes(), bytes);
    ASSERT_EQ(queue.gather(out), 3u);
    EXPECT_EQ(payloadOf(out[0]), "m" + std::to_string(front));
    queue.popFront(3);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(Inbox, WakesOnceUntilTakenAndKeepsTheOrderOfEverySender) {
    Inbox inbox;
    std::vector<SharedText> taken;
    // push returns true when the taker has to be woken, which is for the first message since the
    // last take. The second message finds a wake-up already pending and returns false.
    EXPECT_TRUE(inbox.push(SharedText("a")));
    EXPECT_FALSE(inbox.push(SharedText("b")));
    inbox.take(taken);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].payload(), "a");
    EXPECT_EQ(taken[1].payload(), "b");
    taken.clear();
    EXPECT_TRUE(inbox.push(SharedText("c"))) << "a take re-arms the wake-up";

    // Senders on threads of their own against a taker: nothing lost, each
    // sender's messages in its order, one wake-up per take at most.
    constexpr int kSenders = 3;
    constexpr int kEach = 2000;
    std::vector<std::thread> senders;
    std::atomic<int> wakes{1};  // "c" woke it
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                if (inbox.push(SharedText(std::to_string(s) + ":" + std::to_string(i)))) {
                    ++wakes;
                }
            }
        });
    }
    std::vector<int> nextOf(kSenders, 0);
    int received = 0;
    int takes = 0;
    // Bounds the loop: a lost message ends in a wrong count, not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received < kSenders * kEach + 1 && std::chrono::steady_clock::now() < deadline) {
        inbox.take(taken);
        ++takes;
        for (const SharedText& t : taken) {
            // A view into t, so it is used up before taken is cleared.
            const std::string_view p = t.payload();
            if (p == "c") {
                ++received;
                continue;
            }
            const int s = p[0] - '0';
            // "2:17" is number 17 of sender 2: one digit, a colon, and the number from index 2 on.
            // Senders may interleave freely, but within one sender the next number has to follow.
            EXPECT_EQ(std::string(p.substr(2)), std::to_string(nextOf[s]));
            ++nextOf[s];
            ++received;
        }
        taken.clear();
        std::this_thread::yield();
    }
    // Joined before the counts are compared, so no sender can still add a wake-up.
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(received, kSenders * kEach + 1);
    // A take re-arms at most one wake-up, and the first one needs no take before it, hence the +
    // 1.
    EXPECT_LE(wakes.load(), takes + 1);
}

TEST(HandlerMemory, ReusesItsSlotsAndSendsOnlyWhatDoesNotFitToTheHeap) {
    using Memory = HandlerMemory<2, 64>;
    Memory memory;
    void* a = memory.allocate(64);
    // Even 8 bytes occupy a whole slot, so both are in use from here on.
    void* b = memory.allocate(8);
    EXPECT_EQ(memory.heapAllocations(), 0u);
    void* c = memory.allocate(8);  // both slots taken
    EXPECT_EQ(memory.heapAllocations(), 1u);
    memory.deallocate(a);
    void* d = memory.allocate(32);
    EXPECT_EQ(d, a) << "a freed slot is used again";
    void* big = memory.allocate(65);
    EXPECT_EQ(memory.heapAllocations(), 2u);
    // Slots and heap blocks are mixed: deallocate finds out from the pointer alone where a block
    // belongs. a is left out because d is the same slot, which would be freed twice.
    for (void* p : {b, c, d, big}) {
        memory.deallocate(p);
    }
    HandlerAllocator<std::array<char, 48>, Memory> alloc(memory);
    auto* block = alloc.allocate(1);
    // 48 bytes fit a slot, so the count stays at 2. It counts allocations made and does not go
    // down when heap blocks are freed.
    EXPECT_EQ(memory.heapAllocations(), 2u);
    alloc.deallocate(block, 1);
}

TEST(RoundTripPings, AnAnswerTimesItsPingAndForgetsOlderOnes) {
    RoundTripPings pings;
    // Times are handed in, so the test works on made-up ones and does not sleep.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const std::string first = pings.next(t0);
    const std::string second = pings.next(t0 + 10ms);
    const std::string third = pings.next(t0 + 20ms);
    EXPECT_NE(first, second);
    EXPECT_FALSE(pings.answer("keep-alive", t0 + 30ms)) << "Beast's own pings are not ours";
    // A text that none of the three pings carried gives no time.
    EXPECT_FALSE(pings.answer("flyvane-rtt-99", t0 + 30ms));
    // Sent at 10 ms and answered at 35 ms, which makes 25 ms.
    EXPECT_EQ(pings.answer(second, t0 + 35ms), 25ms);
    EXPECT_FALSE(pings.answer(first, t0 + 40ms)) << "older than an answered one: lost";
    EXPECT_FALSE(pings.answer(second, t0 + 40ms)) << "answered once";
    // Sent after the answered one, so it was still waiting: 41 - 20 = 21 ms.
    EXPECT_EQ(pings.answer(third, t0 + 41ms), 21ms);

    // Only the last few are kept.
    std::vector<std::string> sent;
    // Two more than are kept, so the oldest fall out: a late answer to the first gives no time,
    // while the newest is still timed. This bounds the memory when a peer does not answer.
    for (std::size_t i = 0; i < RoundTripPings::kMaxInFlight + 2; ++i) {
        sent.push_back(pings.next(t0 + 1s));
    }
    EXPECT_FALSE(pings.answer(sent[0], t0 + 2s));
    EXPECT_EQ(pings.answer(sent.back(), t0 + 2s), 1s);
}
