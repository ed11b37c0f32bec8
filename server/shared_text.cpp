#include "server/shared_text.hpp"

#include <cstring>

namespace rc::server {

SharedText::SharedText(std::string_view payload) {
    // FIN and the text opcode, then the length in the shortest form: 7 bits,
    // or 126 and 16 bits, or 127 and 64 bits, network order, mask bit clear.
    unsigned char header[10] = {0x81};
    const std::uint64_t size = payload.size();
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
        headerSize = 2;
    } else if (size <= 0xFFFF) {
        header[1] = 126;
        headerSize = 4;
    } else {
        header[1] = 127;
        headerSize = 10;
    }
    for (std::size_t i = 2; i < headerSize; ++i) {
        header[i] = static_cast<unsigned char>(size >> (8 * (headerSize - 1 - i)));
    }
    frameSize = headerSize + payload.size();
    std::shared_ptr<char[]> frame(std::make_shared_for_overwrite<char[]>(frameSize));
    std::memcpy(frame.get(), header, headerSize);
    if (!payload.empty()) {
        std::memcpy(frame.get() + headerSize, payload.data(), payload.size());
    }
    bytes = std::move(frame);
}

}  // namespace rc::server
