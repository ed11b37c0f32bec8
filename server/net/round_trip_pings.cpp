/*
 * Numbers each ping, keeps its send time in a deque, oldest first, and turns a matching pong into
 * the time elapsed since.
 */
#include "server/net/round_trip_pings.hpp"

namespace rc::server::detail {

namespace {
constexpr std::string_view kPrefix = "flyvane-rtt-";
}

std::string RoundTripPings::next(Clock::time_point now) {
    inFlight.emplace_back(++sequence, now);
    if (inFlight.size() > kMaxInFlight) {
        inFlight.pop_front();
    }
    return std::string(kPrefix) + std::to_string(sequence);
}

std::optional<RoundTripPings::Clock::duration> RoundTripPings::answer(std::string_view payload,
                                                                     Clock::time_point now) {
    if (!payload.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view number = payload.substr(kPrefix.size());
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
        // Compared as text, so the peer's bytes are never parsed: "07" does not match 7.
        if (std::to_string(it->first) == number) {
            const Clock::duration roundTrip = now - it->second;
            // With 3, 4 and 5 in flight, a pong for 4 leaves only 5; a repeated pong for 4 then
            // yields nullopt.
            inFlight.erase(inFlight.begin(), it + 1);
            return roundTrip;
        }
    }
    return std::nullopt;
}

}  // namespace rc::server::detail
