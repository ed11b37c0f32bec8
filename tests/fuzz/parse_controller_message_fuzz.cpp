// Whatever the bytes, parsing must not crash, and an accepted message must
// re-encode to a message that parses to the same state.
#include "server/protocol.hpp"

#include <cstdint>
#include <cstdlib>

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
