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

// The same message written into a caller's buffer, for the relay's hot path;
// returns its length. No state message is longer than kMaxStateBytes.
inline constexpr std::size_t kMaxStateBytes = 128;
std::size_t encodeState(const ControlState& state, std::array<char, kMaxStateBytes>& out);

// {"type":"controller","connected":true|false}
const std::string& encodePresence(bool connected);

// Strict reader for controller messages; nothing on any violation.
std::optional<ControlState> parseControllerMessage(const char* data, std::size_t size);
inline std::optional<ControlState> parseControllerMessage(std::string_view payload) {
    return parseControllerMessage(payload.data(), payload.size());
}

}  // namespace rc::server
