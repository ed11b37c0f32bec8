// Whatever the bytes, decoding must not crash; an accepted state has its
// axes within -1..1, encodes back to the very same bytes, and its axes are
// what the WebSocket's JSON reader makes of the same four decimals.
#include "server/compact_state.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = rc::server::decodeCompactState(data, size);
    if (!decoded) {
        return 0;
    }
    if (size != rc::server::kCompactStateBytes) {
        std::abort();
    }
    for (float axis : decoded->state.axes) {
        if (!(axis >= -1.0f && axis <= 1.0f)) {
            std::abort();
        }
    }
    std::array<std::uint8_t, rc::server::kCompactStateBytes> again;
    rc::server::encodeCompactState(decoded->state, decoded->seq, again);
    if (std::memcmp(again.data(), data, size) != 0) {
        std::abort();
    }
    const std::string text = " " + rc::server::encodeState(decoded->state, decoded->seq);
    const auto viaJson = rc::server::parseStateMessage(text);
    const auto& axes = decoded->state.axes;
    if (!viaJson || std::memcmp(viaJson->state.axes.data(), axes.data(), sizeof axes) != 0 ||
        viaJson->state.buttons != decoded->state.buttons || viaJson->seq != decoded->seq) {
        std::abort();
    }
    return 0;
}
