// Whatever the bytes, parsing must not crash, an accepted message must
// re-encode to a message that parses to the same state (and sequence
// number), and the usual form's own reader must agree with the JSON reader
// (a leading space sends the same message there) to the bit.
#include "server/protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = rc::server::parseStateMessage(reinterpret_cast<const char*>(data), size);
    if (!message) {
        return 0;
    }
    const rc::server::ControlState* parsed = &message->state;
    for (float axis : parsed->axes) {
        if (!(axis >= -1.0f && axis <= 1.0f)) {
            std::abort();
        }
    }
    if (size < rc::server::kMaxMessageBytes) {
        const std::string spaced = " " + std::string(reinterpret_cast<const char*>(data), size);
        const auto viaJson = rc::server::parseStateMessage(spaced);
        if (!viaJson || std::memcmp(viaJson->state.axes.data(), parsed->axes.data(), sizeof parsed->axes) != 0 ||
            viaJson->state.buttons != parsed->buttons || viaJson->seq != message->seq) {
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
    if (message->seq) {
        const auto sequenced = rc::server::parseStateMessage(rc::server::encodeState(*parsed, *message->seq));
        if (!sequenced || sequenced->seq != message->seq || rc::server::encodeState(sequenced->state) != encoded) {
            std::abort();
        }
    }
    return 0;
}
