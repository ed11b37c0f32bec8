#pragma once
// Where controllers and games meet: keeps the latest controller state,
// relays the messages of one controller at a time (the driver) to all games,
// decides presence and measures the update rate. Socket-free: connections
// are reached through Connection.

#include "server/protocol.hpp"
#include "server/shared_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace rc::server {

using Clock = std::chrono::steady_clock;

// What the hub needs of a WebSocket connection: queue one text message.
// Implementations must not call back into the hub from sendText.
class Connection {
public:
    virtual void sendText(SharedText text) = 0;
    // Any thread: ends the connection with a close code and a short reason.
    // Must not call back into the caller; one that cannot close ignores it.
    virtual void closeWith(std::uint16_t /*code*/, std::string_view /*reason*/) {}
    // The address of this computer the peer reached, as text; empty when
    // unknown. Fixed once open.
    virtual std::string_view localAddress() const { return {}; }

protected:
    ~Connection() = default;
};

// A listener that takes the hub's typed state instead of the games' JSON
// (the virtual joystick). Called with the hub's mutex held, on whichever
// thread moved the state: it must be quick and must not call back into the
// hub.
class StateSink {
public:
    // `state` is what games now hold; `present` is false once presence has
    // ended (silence, the driver leaving, the server stopping), with the
    // neutral state.
    virtual void onControllerState(const ControlState& state, bool present) = 0;

protected:
    ~StateSink() = default;
};

// How the link of the controller that sent last (the driver) fares. Empty
// figures are not measured yet.
struct LinkFigures {
    std::optional<float> rttMs;     // latest ping to pong
    std::optional<float> rttMaxMs;  // highest over the last 10 s
    std::optional<float> maxGapMs;  // longest interval between messages over the last 10 s
    std::uint32_t stalls = 0;       // intervals over 250 ms since it connected
    // States lost over the last 10 s, 0..1, from the gaps in the sequence
    // numbers (empty for a controller that sends none).
    std::optional<float> lostShare = std::nullopt;
    std::optional<LinkPath> path = std::nullopt;  // the way its latest state came
    friend bool operator==(const LinkFigures&, const LinkFigures&) = default;
};

// The joystick's state until a front end names another: none mirrors the
// state.
inline constexpr const char* kJoystickOff = "off";

// Live figures shared by the server start/stop sequence, the hub and the
// dashboard. Scalars are read without a lock; state only under `lock`.
struct HubStats {
    static constexpr float kUnmeasured = -1.0f;

    std::atomic<bool> running{false};
    std::atomic<bool> controllerActive{false};
    std::atomic<std::int32_t> controllers{0};
    std::atomic<std::int32_t> games{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<float> rateHz{0.0f};
    std::atomic<std::uint16_t> port{0};
    std::atomic<std::int64_t> lastPacketMs{0};  // steady clock; 0 = none yet
    // The driver's link, as LinkFigures; kUnmeasured for an empty figure.
    // Atomics, so a reader never waits for the hub.
    std::atomic<float> rttMs{kUnmeasured};
    std::atomic<float> rttMaxMs{kUnmeasured};
    std::atomic<float> maxGapMs{kUnmeasured};
    std::atomic<std::uint32_t> stalls{0};
    std::atomic<float> lostShare{kUnmeasured};
    // LinkPath + 1; 0 while no state has come.
    std::atomic<std::uint8_t> path{0};
    // A typed listener, the virtual joystick, mirrors the state.
    std::atomic<bool> joystick{false};
    // The joystick's state as its front end names it: "on", "lost", or why
    // it is off. Always a name with static storage, so it is read without
    // a lock.
    std::atomic<const char*> joystickState{kJoystickOff};
    mutable std::mutex lock;
    ControlState state;

    LinkFigures link() const {
        const auto figure = [](const std::atomic<float>& f) -> std::optional<float> {
            const float v = f.load();
            return v < 0.0f ? std::nullopt : std::optional<float>(v);
        };
        const std::uint8_t way = path.load();
        return {figure(rttMs),     figure(rttMaxMs),
                figure(maxGapMs),  stalls.load(),
                figure(lostShare), way == 0 ? std::nullopt : std::optional<LinkPath>(LinkPath(way - 1))};
    }

    ControlState stateCopy() const {
        std::lock_guard guard(lock);
        return state;
    }
};

// Whole steady-clock milliseconds, the unit of HubStats::lastPacketMs.
std::int64_t steadyMillis(Clock::time_point t);
inline std::int64_t steadyMillisNow() { return steadyMillis(Clock::now()); }

// The highest sample of the last `span`: a queue of samples that no later
// sample exceeds, so the front is the answer and memory stays small.
class RecentMax {
public:
    explicit RecentMax(Clock::duration span) : span(span) {}
    void add(Clock::time_point at, Clock::duration value);
    // Samples taken at most `span` before `now`; nothing when there is none.
    std::optional<Clock::duration> highest(Clock::time_point now);
    // When the highest sample leaves the span; nothing when there is none.
    std::optional<Clock::time_point> nextChange() const;

private:
    Clock::duration span;
    std::deque<std::pair<Clock::time_point, Clock::duration>> samples;
};

// Counts of states taken and lost over the last `span`, in buckets of a
// second: memory stays small at any rate, and the span is whole to within
// the bucket.
class RecentLoss {
public:
    static constexpr auto kBucket = std::chrono::seconds(1);
    explicit RecentLoss(Clock::duration span) : span(span) {}
    // One state taken at `at`, after `lost` states that never came.
    void add(Clock::time_point at, std::uint32_t lost);
    // The share of states lost over the span; nothing when none came in it.
    std::optional<float> share(Clock::time_point now);
    // When the share next changes without a new state; nothing when never.
    std::optional<Clock::time_point> nextChange() const;

private:
    struct Bucket {
        Clock::time_point start;
        std::uint64_t taken = 0;
        std::uint64_t lost = 0;
    };
    void expire(Clock::time_point now);
    Clock::duration span;
    std::deque<Bucket> buckets;
    std::uint64_t taken = 0;  // sums over `buckets`
    std::uint64_t lost = 0;
};

class ControlHub {
public:
    static constexpr auto kPresenceTimeout = std::chrono::milliseconds(800);
    static constexpr auto kRateWindow = std::chrono::seconds(1);
    // Link figures: maxima over this span; a longer interval is a stall.
    static constexpr auto kLinkSpan = std::chrono::seconds(10);
    static constexpr auto kStallGap = std::chrono::milliseconds(250);
    // How often the server pings each controller to time the round trip.
    static constexpr auto kRoundTripInterval = std::chrono::milliseconds(1000);

    explicit ControlHub(HubStats& stats);
    ~ControlHub();
    ControlHub(const ControlHub&) = delete;
    ControlHub& operator=(const ControlHub&) = delete;

    void start();
    void stop();
    void reset();

    // The record the hub writes.
    const HubStats& figures() const { return stats; }

    // The joystick's state for /api/status (HubStats::joystickState). Any
    // thread, no lock: a state sink may call it while the hub feeds it.
    void setJoystickState(const char* name) { stats.joystickState.store(name); }

    // Called when presence or a connection count changes, so a window that
    // sleeps between frames can wake. Runs with the hub's mutex held and must
    // not call back into the hub. Set it before `start`.
    void setChangeListener(std::function<void()> listener);

    // The one typed listener, or nullptr for none. It is told the current
    // state at once; after a call that removes it, it is never called again.
    void setStateSink(StateSink* sink);

    void onControllerOpen(Connection* connection);
    void onControllerClose(Connection* connection);
    void onControllerMessage(Connection* connection, std::string_view payload);
    // The driver steps aside without leaving, as a simulated controller does
    // for a phone: presence stays, and another controller's next state takes
    // over as from a driver that fell silent. Ends when it sends again.
    void onControllerYield(Connection* connection);
    void onGameOpen(Connection* connection);
    void onGameClose(Connection* connection);

    // The measuring window of the rate.
    struct RateWindow {
        Clock::time_point start;
        std::uint64_t packets = 0;
    };
    RateWindow beginRateWindow(Clock::time_point now) const;

    // One tick of the hub thread at `now`: presence decision, and the rate
    // when the window has lasted a second. Public so that timing can be
    // driven with explicit times.
    void tick(Clock::time_point now, RateWindow& window);

    // When the next tick would change anything: presence ending, the rate's
    // window closing while there is a rate to measure, or a link maximum
    // leaving its span. Nothing when nothing would change until a controller
    // becomes present (which wakes the hub thread). The hub thread sleeps
    // until then, so a steady stream of states wakes it about twice a second.
    std::optional<Clock::time_point> nextTickAt(const RateWindow& window);

    // onControllerMessage with an explicit receive time.
    void onControllerMessageAt(Connection* connection, std::string_view payload, Clock::time_point now);

    // A state that came with a sequence number: taken only when newer than
    // the last taken from that controller (on either path), so a stale burst
    // after a stall never moves the sticks back and games get each state
    // once. `controller` is the controller's WebSocket connection, the one
    // onControllerOpen was told of; a state for any other is dropped.
    void onControllerState(Connection* controller, const ControlState& state, std::uint32_t seq, LinkPath path);
    void onControllerStateAt(Connection* controller, const ControlState& state, std::uint32_t seq, LinkPath path,
                             Clock::time_point now);

    // A ping to this controller came back after `roundTrip`, at `now`.
    void onControllerRoundTrip(Connection* connection, Clock::duration roundTrip, Clock::time_point now);

private:
    // What the hub remembers of one controller connection.
    struct ControllerSlot {
        ControlState last;  // its latest state other than the release frame
        bool hasSent = false;  // `last` holds something
        // Its link: every valid message counts, relayed or not.
        std::optional<Clock::time_point> lastMessage;
        RecentMax gaps{kLinkSpan};
        std::uint32_t stalls = 0;
        std::optional<Clock::duration> roundTrip;
        RecentMax roundTrips{kLinkSpan};
        std::optional<std::uint32_t> lastSeq;  // of the latest state taken with one
        RecentLoss losses{kLinkSpan};
        std::optional<LinkPath> path;  // of the latest state taken
    };

    // Every state, whichever way it came: the driver rule, presence, games.
    void takeState(Connection* connection, const ControlState& state, std::optional<std::uint32_t> seq,
                   LinkPath path, Clock::time_point now);

    void setActive(bool value);  // hub mutex held
    void changed();  // hub mutex held
    void publishLink(Clock::time_point now);  // hub mutex held; the driver's figures
    void broadcastToGames(const SharedText& text);  // hub mutex held
    void monitor(std::stop_token stop);
    std::optional<Clock::time_point> nextTickAtLocked(const RateWindow& window) const;  // hub mutex held
    void heed(std::optional<Clock::time_point> deadline);  // hub mutex held: wakes the hub thread if sooner
    // Hub mutex held: the first instant past the driver's timeout.
    Clock::time_point presenceEnds() const { return lastPacket + kPresenceTimeout + Clock::duration(1); }

    HubStats& stats;
    std::mutex mutex;
    std::unordered_map<Connection*, ControllerSlot> controllers;
    std::unordered_set<Connection*> games;
    Connection* driver = nullptr;  // whose states games get; open while set
    bool driverYields = false;  // the driver gave way: anyone's next state takes over
    ControlState state;
    Clock::time_point lastPacket{};  // the driver's latest accepted message
    bool haveState = false;
    bool active = false;
    std::function<void()> changeListener;
    StateSink* sink = nullptr;
    // The hub thread sleeps on this between ticks, until `monitorDue` (or
    // for good); an earlier deadline that appears meanwhile wakes it.
    std::condition_variable_any tickWake;
    bool monitorAsleep = false;
    std::optional<Clock::time_point> monitorDue;
    bool tickWanted = false;
    std::jthread worker;
};

}  // namespace rc::server
