// Whatever the bytes, parsing must not crash, an accepted message must
// re-encode to a message that parses to the same state, and the usual form's
// own reader must agree with the JSON reader (a leading space sends the
// same message there) to the bit.
#include "server/protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = rc::server::parseControllerMessage(reinterpret_cast<const char*>(data), size);
    if (!parsed) {
        return 0;
    }
    for (float axis : parsed->axes) {
        if (!(axis >= -1.0f && axis <= 1.0f)) {
            std::abort();
        }
    }
    if (size < rc::server::kMaxMessageBytes) {
        const std::string spaced = " " + std::string(reinterpret_cast<const char*>(data), size);
        const auto viaJson = rc::server::parseControllerMessage(spaced);
        if (!viaJson || std::memcmp(viaJson->axes.data(), parsed->axes.data(), sizeof parsed->axes) != 0 ||
            viaJson->buttons != parsed->buttons) {
            std::abort();
        }
    }
    std::string encoded = rc::server::encodeState(*parsed);
    if (encoded.size() > 110) {
        std::abort();
    }
    auto again = rc::server::parseControllerMessage(encoded);
    if (!again || rc::server::encodeState(*again) != encoded) {
        std::abort();
    }
    return 0;
}
