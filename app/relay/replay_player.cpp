#include "app/relay/replay_player.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace rc::app {

namespace {

class SystemSleeper final : public ReplaySleeper {
public:
    server::Clock::time_point now() override { return server::Clock::now(); }

    bool sleepUntil(std::stop_token& token, server::Clock::time_point when) override {
        std::mutex m;
        std::unique_lock lock(m);
        wakeup.wait_until(lock, token, when, [] { return false; });
        return !token.stop_requested();
    }

    void yield() override { std::this_thread::yield(); }

private:
    std::condition_variable_any wakeup;  // woken early by a stop request only
};

}  // namespace

std::vector<ReplayStep> replaySteps(const std::vector<RecordedMessage>& messages) {
    std::vector<ReplayStep> steps;
    bool open = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const RecordedMessage& m = messages[i];
        if (!m.isState) {
            if (m.connected != open) {
                steps.push_back({m.at, m.connected ? ReplayStep::Action::Open : ReplayStep::Action::Close, {}});
                open = m.connected;
            }
            continue;
        }
        const bool neutralBeforeOff = i + 1 < messages.size() && !messages[i + 1].isState &&
                                      !messages[i + 1].connected && m.state == server::ControlState{};
        if (neutralBeforeOff) {
            continue;
        }
        if (!open) {
            steps.push_back({m.at, ReplayStep::Action::Open, {}});
            open = true;
        }
        steps.push_back({m.at, ReplayStep::Action::Send, m.text()});
    }
    return steps;
}

ReplayPlayer::ReplayPlayer(server::ControlHub& h, const server::HubStats& s, std::vector<RecordedMessage> messages,
                           bool repeat, std::unique_ptr<ReplaySleeper> sleeperToUse)
    : hub(h), stats(s), loop(repeat),
      sleeper(sleeperToUse ? std::move(sleeperToUse) : std::make_unique<SystemSleeper>()) {
    // Times count from the first message, so that a file cut from a longer
    // session does not start with a long silence.
    if (!messages.empty()) {
        const auto origin = messages.front().at;
        for (RecordedMessage& m : messages) {
            m.at -= origin;
        }
        length = messages.back().at;
    }
    steps = replaySteps(messages);
    // A pass that takes no time would spin when looped.
    length = std::max(length, std::chrono::microseconds(std::chrono::milliseconds(1)));
}

ReplayPlayer::~ReplayPlayer() { stop(); }

void ReplayPlayer::start() {
    if (!worker.joinable()) {
        done.store(false);
        worker = std::jthread([this](std::stop_token token) { run(token); });
    }
}

bool ReplayPlayer::sendAt(std::stop_token& token, server::Clock::time_point when) {
    // A timer can wake an idle core a millisecond or more late, which a
    // game sees as a jittery step: sleep to just before the time and yield
    // the rest of the way.
    if (sleeper->now() < when - kFinalStretch && !sleeper->sleepUntil(token, when - kFinalStretch)) {
        return false;
    }
    while (sleeper->now() < when) {
        if (token.stop_requested()) {
            return false;
        }
        sleeper->yield();
    }
    return !token.stop_requested();
}

void ReplayPlayer::perform(const ReplayStep& step) {
    switch (step.action) {
    case ReplayStep::Action::Open:
        if (!open) {
            hub.onControllerOpen(&link);
            open = true;
        }
        break;
    case ReplayStep::Action::Send:
        hub.onControllerMessage(&link, step.text);
        break;
    case ReplayStep::Action::Close:
        if (open) {
            hub.onControllerClose(&link);
            open = false;
        }
        break;
    }
}

void ReplayPlayer::run(std::stop_token token) {
    // A game that connects late would miss the start: wait for one.
    while (stats.games.load() == 0) {
        if (!sleeper->sleepUntil(token, sleeper->now() + std::chrono::milliseconds(2))) {
            return;
        }
    }
    // The first step is sent after a sleep like every other one: sent at
    // once, it raced the game's greeting and the thread's own start, went
    // out late, and the next step, on time, followed it within a fraction of
    // a millisecond.
    auto passStart = sleeper->now() + kLeadIn;
    do {
        for (const ReplayStep& step : steps) {
            if (!sendAt(token, passStart + step.at)) {
                return;
            }
            perform(step);
        }
        // The next pass's first step would otherwise go out with this
        // pass's last one: it follows after the same lead-in as the start.
        passStart += length + kLeadIn;
    } while (loop);
    // The end of the recording: the simulated phone leaves.
    perform({length, ReplayStep::Action::Close, {}});
    done.store(true);
}

void ReplayPlayer::stop() {
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
        worker = std::jthread();
    }
    if (open) {
        hub.onControllerClose(&link);
        open = false;
    }
}

}  // namespace rc::app
