#pragma once
// Direct Connect messages: the controller state snapshot and the presence
// notice. Pure functions, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rc::server {

inline constexpr std::size_t kAxisCount = 8;
inline constexpr std::size_t kButtonCount = 32;
// The largest message either WebSocket route takes, and so the longest
// controller message there is.
inline constexpr std::size_t kMaxMessageBytes = 512;

// Which path brought a controller's state to the relay.
enum class LinkPath : std::uint8_t { webSocket, dataChannel };

struct ControlState {
    std::array<float, kAxisCount> axes{};
    std::array<bool, kButtonCount> buttons{};

    friend bool operator==(const ControlState&, const ControlState&) = default;
};

// Bit i set exactly when button i is pressed.
std::uint32_t buttonMask(const ControlState& state);
void setButtonMask(ControlState& state, std::uint32_t mask);

// {"type":"state","axes":[...8 numbers, 4 decimals...],"buttons":<mask>}
std::string encodeState(const ControlState& state);
// The page's form: the same with "seq":<n> after the mask. Games never get it.
std::string encodeState(const ControlState& state, std::uint32_t seq);

// The same message written into a caller's buffer, for the relay's hot path;
// returns its length. No state message is longer than kMaxStateBytes.
inline constexpr std::size_t kMaxStateBytes = 128;
std::size_t encodeState(const ControlState& state, std::array<char, kMaxStateBytes>& out);

// {"type":"controller","connected":true|false}
const std::string& encodePresence(bool connected);

// A controller's state message: the state, and the page's sequence number
// when it sent one (older tools send none).
struct StateMessage {
    ControlState state;
    std::optional<std::uint32_t> seq;
};

// Strict reader for controller messages; nothing on any violation. "seq",
// when present, is a whole number of 0..4294967295.
std::optional<StateMessage> parseStateMessage(const char* data, std::size_t size);
inline std::optional<StateMessage> parseStateMessage(std::string_view payload) {
    return parseStateMessage(payload.data(), payload.size());
}

// The state alone, for readers that have no use for the sequence number.
std::optional<ControlState> parseControllerMessage(const char* data, std::size_t size);
inline std::optional<ControlState> parseControllerMessage(std::string_view payload) {
    return parseControllerMessage(payload.data(), payload.size());
}

}  // namespace rc::server
