/*
 * Reads the peer's open request in place, then tests separately whether it asks for the relay's
 * channel, so a well-formed open can still be the wrong one.
 */
#include "server/rtc/dcep.hpp"

#include "server/byte_order.hpp"

namespace rc::server::rtc {

std::optional<ChannelOpen> readChannelOpen(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kFixed = 12;
    if (data == nullptr || size < kFixed || data[0] != kDcepOpen) {
        return std::nullopt;
    }
    ChannelOpen open;
    open.channelType = data[1];
    open.reliability = readBig32(data + 4);
    const std::size_t labelBytes = readBig16(data + 8);
    const std::size_t protocolBytes = readBig16(data + 10);
    // Lengths must fill the message exactly: the state channel's open is 12 + 13 + 15 = 40 bytes.
    if (size != kFixed + labelBytes + protocolBytes) {
        return std::nullopt;
    }
    // Both views borrow from data, which must outlive the result.
    const char* text = reinterpret_cast<const char*>(data + kFixed);
    open.label = std::string_view(text, labelBytes);
    open.protocol = std::string_view(text + labelBytes, protocolBytes);
    return open;
}

bool isStateChannel(const ChannelOpen& open) {
    // For this type, reliability counts retransmissions.
    return open.label == kStateChannelLabel && open.protocol == kStateChannelProtocol &&
           open.channelType == kChannelPartialReliableRexmitUnordered && open.reliability == 0;
}

}  // namespace rc::server::rtc
