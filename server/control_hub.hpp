#pragma once
// Where controllers and games meet: keeps the latest controller state,
// relays the messages of one controller at a time (the driver) to all games,
// decides presence and measures the update rate. Socket-free: connections
// are reached through Connection.

#include "server/protocol.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace rc::server {

using Clock = std::chrono::steady_clock;

// One encoded message, shared by every connection it is sent to.
using SharedText = std::shared_ptr<const std::string>;

// What the hub needs of a WebSocket connection: queue one text message.
// Implementations must not call back into the hub from sendText.
class Connection {
public:
    virtual void sendText(SharedText text) = 0;

protected:
    ~Connection() = default;
};

// Live figures shared by the server start/stop sequence, the hub and the
// dashboard. Scalars are read without a lock; state only under `lock`.
struct HubStats {
    std::atomic<bool> running{false};
    std::atomic<bool> controllerActive{false};
    std::atomic<std::int32_t> controllers{0};
    std::atomic<std::int32_t> games{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<float> rateHz{0.0f};
    std::atomic<std::uint16_t> port{0};
    std::atomic<std::int64_t> lastPacketMs{0};  // steady clock; 0 = none yet
    mutable std::mutex lock;
    ControlState state;

    ControlState stateCopy() const {
        std::lock_guard guard(lock);
        return state;
    }
};

// Whole steady-clock milliseconds, the unit of HubStats::lastPacketMs.
std::int64_t steadyMillis(Clock::time_point t);
inline std::int64_t steadyMillisNow() { return steadyMillis(Clock::now()); }

class ControlHub {
public:
    static constexpr auto kTickInterval = std::chrono::milliseconds(100);
    static constexpr auto kPresenceTimeout = std::chrono::milliseconds(800);
    static constexpr auto kRateWindow = std::chrono::seconds(1);

    explicit ControlHub(HubStats& stats);
    ~ControlHub();
    ControlHub(const ControlHub&) = delete;
    ControlHub& operator=(const ControlHub&) = delete;

    void start();
    void stop();
    void reset();

    // Called when presence or a connection count changes, so a window that
    // sleeps between frames can wake. Runs with the hub's mutex held and must
    // not call back into the hub. Set it before `start`.
    void setChangeListener(std::function<void()> listener);

    void onControllerOpen(Connection* connection);
    void onControllerClose(Connection* connection);
    void onControllerMessage(Connection* connection, std::string_view payload);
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

    // onControllerMessage with an explicit receive time.
    void onControllerMessageAt(Connection* connection, std::string_view payload, Clock::time_point now);

private:
    // What the hub remembers of one controller connection.
    struct ControllerSlot {
        ControlState last;  // its latest state other than the release frame
        bool hasSent = false;  // `last` holds something
    };

    void setActive(bool value);  // hub mutex held
    void changed();  // hub mutex held
    void broadcastToGames(const SharedText& text);  // hub mutex held
    void monitor(std::stop_token stop);

    HubStats& stats;
    std::mutex mutex;
    std::unordered_map<Connection*, ControllerSlot> controllers;
    std::unordered_set<Connection*> games;
    Connection* driver = nullptr;  // whose states games get; open while set
    ControlState state;
    Clock::time_point lastPacket{};  // the driver's latest accepted message
    bool haveState = false;
    bool active = false;
    std::function<void()> changeListener;
    std::jthread worker;
};

}  // namespace rc::server
