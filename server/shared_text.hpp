#pragma once
// One text message the server sends, shared by every connection it goes to.
// It is kept as the complete WebSocket frame: a server's frames are never
// masked, so header and payload are the same bytes for every connection,
// and the frame is built once per message, in one allocation. Socket-free:
// the hub builds these, the server writes frame() as it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace rc::server {

class SharedText {
public:
    SharedText() = default;  // no message
    explicit SharedText(std::string_view payload);

    explicit operator bool() const { return bytes != nullptr; }
    // The message itself, as a game reads it.
    std::string_view payload() const { return frame().substr(headerSize); }
    // A final, unmasked text frame: header, then the payload.
    std::string_view frame() const { return {bytes.get(), frameSize}; }

private:
    std::shared_ptr<const char[]> bytes;
    std::size_t frameSize = 0;
    std::uint8_t headerSize = 0;
};

}  // namespace rc::server
