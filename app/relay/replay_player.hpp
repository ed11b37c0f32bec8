#pragma once
// --replay: plays a recording back through the hub as if a phone sent it.
// The presence notices in the file are not sent as such: the player opens
// and closes its controller place in the hub at their times, and the hub
// announces presence the way it does live.

#include "app/relay/recording.hpp"
#include "server/control_hub.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace rc::app {

struct ReplayStep {
    enum class Action { Open, Send, Close };
    std::chrono::microseconds at{0};
    Action action = Action::Send;
    std::string text;  // for Send: the state message

    friend bool operator==(const ReplayStep&, const ReplayStep&) = default;
};

// What one pass does, in order. A state right before a presence off is the
// hub's own neutral state and is not sent; "on" opens, "off" closes; a state
// opens first when nothing is open.
std::vector<ReplayStep> replaySteps(const std::vector<RecordedMessage>& messages);

// The player's clock and how it waits. Timers wake late, by how much
// depending on the machine; a test gives the player a sleeper of its own to
// choose how late.
class ReplaySleeper {
public:
    virtual ~ReplaySleeper() = default;
    virtual server::Clock::time_point now() = 0;
    // Until `when` or a stop request, whichever comes first; false when stopped.
    virtual bool sleepUntil(std::stop_token& token, server::Clock::time_point when) = 0;
    // Lets other threads run between two looks at the clock.
    virtual void yield() = 0;
};

class ReplayPlayer {
public:
    // From the first game's arrival to the time of the file's first message,
    // and, in a loop, from one pass's last message to the next one's first.
    static constexpr auto kLeadIn = std::chrono::milliseconds(50);
    // How long before a step the player stops sleeping and yields instead.
    static constexpr auto kFinalStretch = std::chrono::milliseconds(1);

    // Without a sleeper, the steady clock and the system's timers.
    ReplayPlayer(server::ControlHub& hub, const server::HubStats& stats, std::vector<RecordedMessage> messages,
                 bool loop, std::unique_ptr<ReplaySleeper> sleeper = nullptr);
    ~ReplayPlayer();  // stop
    ReplayPlayer(const ReplayPlayer&) = delete;
    ReplayPlayer& operator=(const ReplayPlayer&) = delete;

    // Waits on its own thread for the first game, then plays: each message
    // at its recorded offset from the file's first message, whose time comes
    // kLeadIn after the game arrived.
    void start();
    void stop();  // joins; an open controller place is closed

    bool finished() const { return done.load(); }

private:
    struct Link final : server::Connection {
        void sendText(server::SharedText) override {}
    };

    void run(std::stop_token token);
    bool sendAt(std::stop_token& token, server::Clock::time_point when);  // false when stopped
    void perform(const ReplayStep& step);

    server::ControlHub& hub;
    const server::HubStats& stats;
    std::vector<ReplayStep> steps;
    std::chrono::microseconds length{0};
    bool loop = false;
    Link link;
    bool open = false;  // the player thread's, then stop's after the join
    std::atomic<bool> done{false};
    std::unique_ptr<ReplaySleeper> sleeper;
    std::jthread worker;
};

}  // namespace rc::app
