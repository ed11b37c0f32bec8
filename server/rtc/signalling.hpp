#pragma once
// The data channel's two signalling messages on the controller WebSocket,
// between the page and the relay only. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rc::server::rtc {

// The longest message the controller route takes: an offer, its SDP
// escaped in JSON. States stay within kMaxMessageBytes.
inline constexpr std::size_t kMaxSignalMessageBytes = 16384;

// The SDP of {"type":"rtc-offer","sdp":"..."}; nothing for any other
// message (states are told apart without a JSON parse). An rtc-offer
// without a string "sdp" gives an empty one.
std::optional<std::string> readOfferMessage(std::string_view payload);

// {"type":"rtc-answer","sdp":"..."}
std::string answerMessage(std::string_view sdp);
// {"type":"rtc-refused","reason":"..."}
std::string refusedMessage(std::string_view reason);

}  // namespace rc::server::rtc
