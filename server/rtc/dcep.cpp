#include "server/rtc/dcep.hpp"

namespace rc::server::rtc {

std::optional<ChannelOpen> readChannelOpen(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kFixed = 12;
    if (data == nullptr || size < kFixed || data[0] != kDcepOpen) {
        return std::nullopt;
    }
    ChannelOpen open;
    open.channelType = data[1];
    open.reliability = static_cast<std::uint32_t>(data[4]) << 24 | static_cast<std::uint32_t>(data[5]) << 16 |
                       static_cast<std::uint32_t>(data[6]) << 8 | data[7];
    const std::size_t labelBytes = static_cast<std::size_t>(data[8] << 8 | data[9]);
    const std::size_t protocolBytes = static_cast<std::size_t>(data[10] << 8 | data[11]);
    if (size != kFixed + labelBytes + protocolBytes) {
        return std::nullopt;
    }
    const char* text = reinterpret_cast<const char*>(data + kFixed);
    open.label = std::string_view(text, labelBytes);
    open.protocol = std::string_view(text + labelBytes, protocolBytes);
    return open;
}

bool isStateChannel(const ChannelOpen& open) {
    return open.label == kStateChannelLabel && open.protocol == kStateChannelProtocol &&
           open.channelType == kChannelPartialReliableRexmitUnordered && open.reliability == 0;
}

}  // namespace rc::server::rtc
