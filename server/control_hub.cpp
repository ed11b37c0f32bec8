#include "server/control_hub.hpp"

#include <utility>

namespace rc::server {

namespace {

// Encoded straight into the shared frame: one allocation per message.
SharedText stateText(const ControlState& state) {
    std::array<char, kMaxStateBytes> text;
    return SharedText(std::string_view(text.data(), encodeState(state, text)));
}

const SharedText& presenceText(bool connected) {
    static const SharedText on(encodePresence(true));
    static const SharedText off(encodePresence(false));
    return connected ? on : off;
}

}  // namespace

void RecentMax::add(Clock::time_point at, Clock::duration value) {
    while (!samples.empty() && samples.back().second <= value) {
        samples.pop_back();
    }
    samples.emplace_back(at, value);
}

std::optional<Clock::duration> RecentMax::highest(Clock::time_point now) {
    while (!samples.empty() && now - samples.front().first > span) {
        samples.pop_front();
    }
    if (samples.empty()) {
        return std::nullopt;
    }
    return samples.front().second;
}

std::optional<Clock::time_point> RecentMax::nextChange() const {
    if (samples.empty()) {
        return std::nullopt;
    }
    return samples.front().first + span + Clock::duration(1);
}

std::int64_t steadyMillis(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

ControlHub::ControlHub(HubStats& s) : stats(s) {}

ControlHub::~ControlHub() { stop(); }

void ControlHub::start() {
    if (worker.joinable()) {
        return;
    }
    worker = std::jthread([this](std::stop_token token) { monitor(token); });
}

void ControlHub::stop() {
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
        worker = std::jthread();
    }
    reset();
    stats.rateHz.store(0.0f);
}

void ControlHub::reset() {
    std::lock_guard guard(mutex);
    if (active && sink != nullptr) {
        sink->onControllerState(ControlState{}, false);  // the server stops: no one drives
    }
    controllers.clear();
    games.clear();
    driver = nullptr;
    driverYields = false;
    haveState = false;
    active = false;
    stats.controllerActive.store(false);
    stats.controllers.store(0);
    stats.games.store(0);
    publishLink(Clock::now());
}

void ControlHub::setChangeListener(std::function<void()> listener) {
    std::lock_guard guard(mutex);
    changeListener = std::move(listener);
}

void ControlHub::setStateSink(StateSink* newSink) {
    std::lock_guard guard(mutex);
    sink = newSink;
    stats.joystick.store(sink != nullptr);
    if (sink != nullptr) {
        sink->onControllerState(state, active);
    }
}

void ControlHub::changed() {
    if (changeListener) {
        changeListener();
    }
}

void ControlHub::onControllerOpen(Connection* connection) {
    std::lock_guard guard(mutex);
    controllers.try_emplace(connection);
    stats.controllers.store(static_cast<std::int32_t>(controllers.size()));
    changed();
}

void ControlHub::onControllerClose(Connection* connection) {
    std::lock_guard guard(mutex);
    controllers.erase(connection);
    stats.controllers.store(static_cast<std::int32_t>(controllers.size()));
    // Presence follows the driver: tell games at once when it leaves instead
    // of waiting for the timeout.
    if (connection == driver) {
        driver = nullptr;
        driverYields = false;
        if (active) {
            setActive(false);
        }
        publishLink(Clock::now());
    }
    changed();
}

void ControlHub::onControllerMessage(Connection* connection, std::string_view payload) {
    onControllerMessageAt(connection, payload, Clock::now());
}

// One driver at a time, so that an idle page (a second tab, the dashboard's
// own "Abrir interface") cannot interleave its keep-alives with the phone
// that flies. A controller takes over when there is no live driver, or with
// real input: a state that differs from its own previous one. A newcomer's
// first message is not input. The all-zero frame a page sends when it is
// hidden is a release, not input: it is relayed only from the live driver
// and is not remembered as a controller's previous state, so a tab that
// comes back shows the same state as before and does not take over.
void ControlHub::onControllerMessageAt(Connection* connection, std::string_view payload, Clock::time_point now) {
    std::optional<ControlState> parsed = parseControllerMessage(payload);
    if (!parsed) {
        return;
    }
    takeState(connection, *parsed, std::nullopt, now);
}

void ControlHub::onControllerState(Connection* controller, const ControlState& state, std::uint32_t seq,
                                   LinkPath path) {
    onControllerStateAt(controller, state, seq, path, Clock::now());
}

void ControlHub::onControllerStateAt(Connection* controller, const ControlState& state, std::uint32_t seq,
                                     LinkPath /*path*/, Clock::time_point now) {
    takeState(controller, state, seq, now);
}

void ControlHub::takeState(Connection* connection, const ControlState& parsedState, std::optional<std::uint32_t> seq,
                           Clock::time_point now) {
    const ControlState* parsed = &parsedState;
    SharedText encoded = stateText(*parsed);
    {
        std::lock_guard guard(mutex);
        auto found = controllers.find(connection);
        if (found == controllers.end()) {
            return;  // not, or no longer, an open controller
        }
        ControllerSlot& slot = found->second;
        if (seq) {
            // Serial-number order: a stale state never moves the sticks back.
            if (slot.lastSeq && static_cast<std::int32_t>(*seq - *slot.lastSeq) <= 0) {
                return;
            }
            slot.lastSeq = seq;
        }
        // The link's figures, once the state is on its way.
        const auto noteLink = [&] {
            if (slot.lastMessage) {
                const Clock::duration gap = now - *slot.lastMessage;
                slot.gaps.add(now, gap);
                if (gap > kStallGap) {
                    ++slot.stalls;
                }
            }
            slot.lastMessage = now;
        };
        const bool release = *parsed == ControlState{};
        const bool input = !release && slot.hasSent && slot.last != *parsed;
        if (!release) {
            slot.last = *parsed;
            slot.hasSent = true;
        }
        if (connection == driver) {
            driverYields = false;
        }
        const bool driverLive = driver != nullptr && !driverYields && now - lastPacket <= kPresenceTimeout;
        const bool accept = connection == driver ? driverLive || !release : !release && (!driverLive || input);
        if (!accept) {
            noteLink();
            if (connection == driver) {
                publishLink(now);
            }
            return;
        }
        driver = connection;
        driverYields = false;
        state = *parsed;
        lastPacket = now;
        haveState = true;
        if (!active) {
            setActive(true);  // presence goes out before the state
        }
        broadcastToGames(encoded);
        if (sink != nullptr) {
            sink->onControllerState(state, true);
        }
        noteLink();
        publishLink(now);
    }
    // Counted once the link's figures are out: a reader that sees the count
    // sees them. A game may have the state a moment before.
    stats.packets.fetch_add(1);
    stats.lastPacketMs.store(steadyMillisNow());
    std::lock_guard guard(stats.lock);
    stats.state = *parsed;
}

void ControlHub::onControllerYield(Connection* connection) {
    std::lock_guard guard(mutex);
    if (connection == driver) {
        driverYields = true;
    }
}

void ControlHub::onControllerRoundTrip(Connection* connection, Clock::duration roundTrip, Clock::time_point now) {
    std::lock_guard guard(mutex);
    auto found = controllers.find(connection);
    if (found == controllers.end()) {
        return;
    }
    found->second.roundTrip = roundTrip;
    found->second.roundTrips.add(now, roundTrip);
    if (connection == driver) {
        publishLink(now);
    }
}

void ControlHub::publishLink(Clock::time_point now) {
    const auto store = [](std::atomic<float>& figure, std::optional<Clock::duration> value) {
        figure.store(value ? std::chrono::duration<float, std::milli>(*value).count() : HubStats::kUnmeasured);
    };
    auto found = driver != nullptr ? controllers.find(driver) : controllers.end();
    if (found == controllers.end()) {
        store(stats.rttMs, std::nullopt);
        store(stats.rttMaxMs, std::nullopt);
        store(stats.maxGapMs, std::nullopt);
        stats.stalls.store(0);
        return;
    }
    ControllerSlot& slot = found->second;
    std::optional<Clock::duration> highestRoundTrip = slot.roundTrips.highest(now);
    store(stats.rttMs, slot.roundTrip);
    // The latest stays the floor of the highest when the span holds no sample.
    store(stats.rttMaxMs, highestRoundTrip ? highestRoundTrip : slot.roundTrip);
    store(stats.maxGapMs, slot.gaps.highest(now));
    stats.stalls.store(slot.stalls);
    heed(slot.gaps.nextChange());
    heed(slot.roundTrips.nextChange());
}

void ControlHub::onGameOpen(Connection* connection) {
    std::lock_guard guard(mutex);
    games.insert(connection);
    stats.games.store(static_cast<std::int32_t>(games.size()));
    connection->sendText(stateText(state));
    connection->sendText(presenceText(active));
    changed();
}

void ControlHub::onGameClose(Connection* connection) {
    std::lock_guard guard(mutex);
    games.erase(connection);
    stats.games.store(static_cast<std::int32_t>(games.size()));
    changed();
}

void ControlHub::setActive(bool value) {
    active = value;
    stats.controllerActive.store(value);
    if (value) {
        heed(presenceEnds());
    }
    if (!value) {
        state = ControlState{};
        {
            std::lock_guard guard(stats.lock);
            stats.state = state;
        }
        broadcastToGames(stateText(state));
        if (sink != nullptr) {
            sink->onControllerState(state, false);
        }
    }
    broadcastToGames(presenceText(value));
    changed();
}

void ControlHub::broadcastToGames(const SharedText& text) {
    for (Connection* game : games) {
        game->sendText(text);
    }
}

ControlHub::RateWindow ControlHub::beginRateWindow(Clock::time_point now) const {
    return RateWindow{now, stats.packets.load()};
}

void ControlHub::tick(Clock::time_point now, RateWindow& window) {
    {
        std::lock_guard guard(mutex);
        bool wanted = driver != nullptr && haveState && now - lastPacket <= kPresenceTimeout;
        if (wanted != active) {
            setActive(wanted);
        }
        publishLink(now);  // maxima age out of their span
    }
    if (now - window.start < kRateWindow) {
        return;
    }
    std::uint64_t packets = stats.packets.load();
    double seconds = std::chrono::duration<double>(now - window.start).count();
    double rate = seconds > 0.0 ? static_cast<double>(packets - window.packets) / seconds : 0.0;
    stats.rateHz.store(static_cast<float>(rate));
    window = RateWindow{now, packets};
}

std::optional<Clock::time_point> ControlHub::nextTickAt(const RateWindow& window) {
    std::lock_guard guard(mutex);
    return nextTickAtLocked(window);
}

std::optional<Clock::time_point> ControlHub::nextTickAtLocked(const RateWindow& window) const {
    std::optional<Clock::time_point> due;
    const auto consider = [&due](std::optional<Clock::time_point> at) {
        if (at && (!due || *at < *due)) {
            due = at;
        }
    };
    if (active) {
        consider(presenceEnds());
    }
    if (active || stats.packets.load() != window.packets || stats.rateHz.load() != 0.0f) {
        consider(window.start + kRateWindow);
    }
    if (auto found = driver != nullptr ? controllers.find(driver) : controllers.end(); found != controllers.end()) {
        consider(found->second.gaps.nextChange());
        consider(found->second.roundTrips.nextChange());
    }
    return due;
}

void ControlHub::heed(std::optional<Clock::time_point> deadline) {
    if (deadline && monitorAsleep && (!monitorDue || *deadline < *monitorDue)) {
        tickWanted = true;
        tickWake.notify_one();
    }
}

// Not a fixed tick: at a pilot's rate the worker relays every state without
// this thread, so it wakes only when a deadline falls due.
void ControlHub::monitor(std::stop_token stop) {
    RateWindow window = beginRateWindow(Clock::now());
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex);
            const auto wanted = [this] { return std::exchange(tickWanted, false); };
            monitorDue = nextTickAtLocked(window);
            monitorAsleep = true;
            if (monitorDue) {
                tickWake.wait_until(lock, stop, *monitorDue, wanted);
            } else {
                tickWake.wait(lock, stop, wanted);
            }
            monitorAsleep = false;
        }
        if (!stop.stop_requested()) {
            tick(Clock::now(), window);
        }
    }
}

}  // namespace rc::server
