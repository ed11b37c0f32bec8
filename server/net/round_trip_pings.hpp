#pragma once
// The pings a connection sent to time its round trip: each carries a
// payload of its own, so its pong is told apart from Beast's keep-alive
// pongs and from pongs the peer sends unasked. A pong answers its ping and
// every older one (their pongs are lost); only the last few are kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rc::server::detail {

class RoundTripPings {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxInFlight = 8;

    // The payload of a new ping sent at `now`.
    std::string next(Clock::time_point now);

    // The round trip when `payload` answers a ping still in flight.
    std::optional<Clock::duration> answer(std::string_view payload, Clock::time_point now);

private:
    std::deque<std::pair<std::uint64_t, Clock::time_point>> inFlight;
    std::uint64_t sequence = 0;
};

}  // namespace rc::server::detail
