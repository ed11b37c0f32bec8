#pragma once
// The data channel establishment protocol's two messages (DATA_CHANNEL_OPEN
// and its ACK) and the one channel the relay takes. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rc::server::rtc {

// SCTP payload protocol identifiers of WebRTC data channels.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kChannelPartialReliableRexmitUnordered = 0x81;

inline constexpr std::string_view kStateChannelLabel = "flyvane-state";
inline constexpr std::string_view kStateChannelProtocol = "flyvane-state-1";

struct ChannelOpen {
    std::uint8_t channelType = 0;
    std::uint32_t reliability = 0;
    std::string_view label;  // into the message
    std::string_view protocol;
};

// Nothing unless a well-formed DATA_CHANNEL_OPEN.
std::optional<ChannelOpen> readChannelOpen(const std::uint8_t* data, std::size_t size);

// The state channel: its label and protocol, unordered, no retransmission.
bool isStateChannel(const ChannelOpen& open);

}  // namespace rc::server::rtc
